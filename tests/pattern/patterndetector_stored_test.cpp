// PatternDetector's stored form on trained templates: fields beyond what
// training produces are refused at once, pruning after a reload starts from
// the trained state as before storing, and the drawings turn a refused canvas
// into an empty result.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "patterndetector_fixture.h"
#include "patterndraw.h"
#include "reportcapture.h"
#include "storagescan.h"

namespace {

using patterndraw::ScenePose;

const cv::Mat& templ() {
  static const cv::Mat t = patterndraw::patternTemplate(cv::Size(64, 48));
  return t;
}

std::string storeText(const PatternDetector& det) { return pdtest::storeDetector(det); }

// Replaces the scalar value of `key` in OpenCV's YAML text; the key is looked
// for from the first line that starts the map `within` ("" for the template's
// own keys).
std::string editValue(std::string text, const std::string& within, const std::string& key, const std::string& value) {
  size_t from = text.find("templateDesc:");
  if (!within.empty()) from = text.find(within + ":", from);
  if (from == std::string::npos) return "";
  const size_t at = text.find(" " + key + ": ", from) + 1;
  if (at == 0) return "";
  const size_t vs = at + key.size() + 2;
  return text.replace(vs, text.find('\n', vs) - vs, value);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Edit {
  const char* within;  // "" (search template), "oriDesc"
  const char* key;
  const char* value;
  const char* report;
};

// One-field edits of a trained detector's stored form, each beyond what
// training produces and each once able to drive seconds of work or gigabytes
// of memory: refused at read, fast, with the check named.
TEST(PatternDetectorStoredBounds, ValuesTrainingCannotProduceAreRefused) {
  PatternDetector trained;
  ASSERT_TRUE(trained.train(templ(), nullptr));
  const std::string good = storeText(trained);
  const Edit edits[] = {
      {"", "gLevel", "2000000", "gLevel"},
      {"oriDesc", "gLevel", "2000000", "gLevel"},
      {"", "gLevel", "-1", "gLevel"},
      {"", "coarseSkipMagKSize", "60000", "coarseSkipMagKSize"},
      {"", "fineAStep", "1.0000000000000001e-05", "fineAStep"},
      {"oriDesc", "fineAStep", "1.0000000000000001e-05", "fineAStep"},
      {"", "fineAStep", "90.", "fineAStep"},
      {"", "fineSStep", "1e-08", "fineSStep"},
      {"oriDesc", "fineSStep", "1e-08", "fineSStep"},
      {"oriDesc", "w", "40000", "tempImg"},
      {"oriDesc", "h", "40000", "tempImg"},
      {"", "w", "2000000000", "\"w\""},
      {"oriDesc", "h", "2000000000", "\"h\""},
  };
  const cv::Mat scene = patterndraw::patternScene(cv::Size(200, 160), templ(), {{100, 80, 3, 1}});
  for (const Edit& e : edits) {
    SCOPED_TRACE(std::string(e.within) + " " + e.key + " " + e.value);
    const std::string text = editValue(good, e.within, e.key, e.value);
    ASSERT_FALSE(text.empty());

    // The descriptor's own read leaves it as it was.
    const auto before = std::make_shared<PeakPatternDescriptor>();
    {
      cv::FileStorage fs(good, cv::FileStorage::READ | cv::FileStorage::MEMORY);
      ASSERT_TRUE(before->read(fs["templateDesc"]));
    }
    cv::FileStorage beforeOut(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    before->write(beforeOut);
    const std::string beforeText = beforeOut.releaseAndGetString();
    {
      ReportCapture reports;
      cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
      EXPECT_FALSE(before->read(fs["templateDesc"]));
      EXPECT_TRUE(reports.contains(e.report)) << (reports.empty() ? "" : reports.conditions()[0]);
    }
    cv::FileStorage afterOut(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    before->write(afterOut);
    EXPECT_EQ(afterOut.releaseAndGetString(), beforeText);

    // The detector refuses it quickly and is left untrained, as a refused
    // template leaves it; detecting and drawing afterwards are harmless.
    pdtest::InstallableDetector det;
    ASSERT_TRUE(pdtest::loadDetector(det, good));
    ReportCapture reports;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pdtest::loadDetector(det, text));
    cv::Vec4f pose(1, 2, 3, 4);
    EXPECT_EQ(det.detect(scene, &pose, nullptr, nullptr), 0.f);
    EXPECT_TRUE(det.drawPoseFitted(cv::Vec4f(50, 50, 0, 1), true, zeroScalar, zeroScalar).empty());
    EXPECT_LT(secondsSince(t0), 2.0);
    EXPECT_FALSE(det.isTrained());
    EXPECT_EQ(pose, cv::Vec4f(1, 2, 3, 4));
    EXPECT_TRUE(reports.contains("refused"));
  }

  // The unedited form still reads and finds the template.
  pdtest::InstallableDetector det;
  ASSERT_TRUE(pdtest::loadDetector(det, good));
  cv::Vec4f pose;
  EXPECT_GT(det.detect(scene, &pose, nullptr, nullptr), 80.f);
}

// An OpenCV refusal inside a drawing (a canvas it cannot draw on, or one too
// large to allocate) is reported and gives an empty drawing, never an
// exception out of the library.
TEST(PatternDetectorStoredBounds, DrawingsReportOpenCvRefusals) {
  PatternDetector det;
  ASSERT_TRUE(det.train(templ(), nullptr));
  ReportCapture reports;
  const cv::Mat fiveChannels(48, 64, CV_8UC(5), cv::Scalar::all(0));
  cv::Mat drawn;
  EXPECT_NO_THROW(drawn = det.drawPosesOnImage(fiveChannels, {cv::Vec4f(32, 24, 0, 1)}, true, 1.f, zeroScalar,
                                               zeroScalar));
  EXPECT_TRUE(drawn.empty());
  EXPECT_TRUE(reports.contains("PatternDetector::drawPosesOnImage"));
#if !defined(__SANITIZE_ADDRESS__)
  // Without the sanitizer's allocator (which stops the process on a request
  // this large), the failed allocation itself is caught.
  cv::Mat fitted;
  EXPECT_NO_THROW(fitted = det.drawPoseFitted(cv::Vec4f(10, 10, 0, 3e7f), true, zeroScalar, zeroScalar));
  EXPECT_TRUE(fitted.empty());
  EXPECT_TRUE(reports.contains("PatternDetector::drawPose"));
#endif
  // An ordinary drawing is untouched.
  EXPECT_EQ(det.drawPose(cv::Vec4f(32, 24, 0, 1), 64, 48, cv::Point2f(), true, zeroScalar, zeroScalar).size(),
            cv::Size(64, 48));
}

// ---------------------------------------------------------------------------
// Pruning after a reload

struct Found {
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
};

Found detectAll(PatternDetector& det, const cv::Mat& scene) {
  Found f;
  det.detectMulti(scene, &f.poses, &f.scores, nullptr, 0, 4, nullptr);
  cv::Vec4f pose(0, 0, 0, 0);
  f.scores.push_back(det.detect(scene, &pose, nullptr, nullptr));
  f.poses.push_back(pose);
  return f;
}

void expectSameDetections(const Found& a, const Found& b) {
  ASSERT_EQ(a.poses.size(), b.poses.size());
  ASSERT_EQ(a.scores.size(), b.scores.size());
  for (size_t i = 0; i < a.poses.size(); ++i) EXPECT_EQ(a.poses[i], b.poses[i]) << i;
  for (size_t i = 0; i < a.scores.size(); ++i) EXPECT_EQ(a.scores[i], b.scores[i]) << i;
}

// Every template of the matcher's scene sets (cut from real-looking scenes,
// text, turned caps), trained at three detail levels, then pruned, reads
// back: the read checks refuse nothing training gives.
TEST(PatternDetectorStoredFiles, TrainedSceneTemplatesReadBack) {
  const char* const templates[] = {"connector-occluded-cut/template.png", "levers-a/template.png",
                                   "levers-b/template.png",              "levers-two/template.png",
                                   "lplate-cut/template.png",            "text-low/template0.png",
                                   "text-low/template2.png",             "valvecap-clutter/template.png",
                                   "valvecap-turned/template.png"};
  for (const char* name : templates) {
    const cv::Mat t = cv::imread(std::string(MR_PATTERN_DATA_DIR) + "/" + name, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(t.empty()) << name;
    for (float detail : {0.2f, 0.5f, 0.9f}) {
      SCOPED_TRACE(std::string(name) + " detail " + std::to_string(detail));
      PatternDetector det;
      det.detailLevel = detail;
      det.threadNum = 2;
      ASSERT_TRUE(det.train(t, nullptr));
      std::vector<int> pruned;
      for (int i = 0; i < 12; i += 3) pruned.push_back(i);
      for (bool prune : {false, true}) {
        if (prune) {
          ASSERT_TRUE(det.prune(t, pruned));
        }
        ReportCapture reports;
        PatternDetector back;
        EXPECT_TRUE(pdtest::loadDetector(back, storeText(det))) << (reports.empty() ? "" : reports.conditions()[0]);
        EXPECT_TRUE(back.isTrained());
      }
    }
  }
}

// Prune, store, read, prune again with each list: the reloaded detector
// prunes from its trained state, as the one never stored does.
// Files that write() produces, trained and pruned, in each syntax, pass the
// storage pre-check that the host and the fuzz targets put before OpenCV's
// reader, and read back.
TEST(PatternDetectorStoredFiles, WrittenDetectorsPassTheStoragePreCheck) {
  PatternDetector det;
  ASSERT_TRUE(det.train(templ(), nullptr));
  ASSERT_TRUE(det.prune(templ(), {1}));
  for (const char* ext : {".yml", ".xml", ".json"}) {
    SCOPED_TRACE(ext);
    const std::string path = ::testing::TempDir() + "stored_detector" + ext;
    {
      cv::FileStorage fs(path, cv::FileStorage::WRITE);
      ASSERT_TRUE(det.write(fs));
    }
    std::string why;
    EXPECT_TRUE(storagescan::checkStorageFile(path, &why)) << why;
    cv::FileStorage fs(path, cv::FileStorage::READ);
    PatternDetector back;
    EXPECT_TRUE(back.read(fs.root()));
    EXPECT_TRUE(back.isTrained());
    std::remove(path.c_str());
  }
}

TEST(PatternDetectorStoredPrune, ReloadedDetectorPrunesFromTheTrainedState) {
  PatternDetector kept;
  kept.threadNum = 2;
  ASSERT_TRUE(kept.train(templ(), nullptr));
  const int n = static_cast<int>(kept.getPeakPoints(cv::Vec4f(0, 0, 0, 1)).size());
  std::string text;
  {
    // Indices of the search template's peaks come first: find n.
    cv::FileStorage fs(storeText(kept), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const int search = static_cast<int>(fs["templateDesc"]["peaks"].size() / 4);
    ASSERT_GT(n, search + 3);
    const std::vector<std::vector<int>> lists = {{0}, {1, 2, 3}, {search, search + 1, n - 1}, {}, {search - 1}};
    ASSERT_TRUE(kept.prune(templ(), lists[0]));
    text = storeText(kept);
    EXPECT_NE(text.find("backupDesc:"), std::string::npos);

    PatternDetector loaded;
    ASSERT_TRUE(pdtest::loadDetector(loaded, text));
    EXPECT_EQ(storeText(loaded), text);
    const cv::Mat scene = patterndraw::patternScene(cv::Size(320, 240), templ(),
                                                    {{90.4, 80.2, 4, 1}, {230.7, 150.1, -7, 1}});
    for (const std::vector<int>& list : lists) {
      SCOPED_TRACE(::testing::PrintToString(list));
      ASSERT_EQ(kept.prune(templ(), list), loaded.prune(templ(), list));
      EXPECT_EQ(storeText(loaded), storeText(kept));
      EXPECT_EQ(loaded.getPeakPoints(cv::Vec4f(5, 6, 7, 1)), kept.getPeakPoints(cv::Vec4f(5, 6, 7, 1)));
      expectSameDetections(detectAll(loaded, scene), detectAll(kept, scene));
    }
  }

  // A form stored without the trained state reads as before and says, when
  // pruned, that the list applies to the pruned peaks.
  const size_t at = text.find("   backupDesc:");
  ASSERT_NE(at, std::string::npos);
  const std::string older = text.substr(0, at);
  PatternDetector old;
  ASSERT_TRUE(pdtest::loadDetector(old, older));
  ReportCapture reports;
  EXPECT_TRUE(old.prune(templ(), {0}));
  EXPECT_TRUE(reports.contains("no trained state stored"));
}

// A trained state that does not add up to the template and its prune list is
// refused.
TEST(PatternDetectorStoredPrune, InconsistentTrainedStateIsRefused) {
  PatternDetector det;
  ASSERT_TRUE(det.train(templ(), nullptr));
  ASSERT_TRUE(det.prune(templ(), {0, 1}));
  const std::string text = storeText(det);
  std::string edited = text;
  const size_t list = edited.find("pruneList: [");
  ASSERT_NE(list, std::string::npos);
  edited.replace(list, edited.find(']', list) + 1 - list, "pruneList: [ 0 ]");
  PatternDetector back;
  ReportCapture reports;
  EXPECT_FALSE(pdtest::loadDetector(back, edited));
  EXPECT_TRUE(reports.contains("backupDesc"));
  const std::string wide = editValue(text, "backupDesc", "w", "40000");
  ASSERT_FALSE(wide.empty());
  EXPECT_FALSE(pdtest::loadDetector(back, wide));
  // No matrix is read from it: one declaring far more than it stores would
  // be allocated at its declared size.
  std::string image = text;
  const size_t at = image.find("   backupDesc:\n") + std::string("   backupDesc:\n").size();
  image.insert(at, "      tempImg: !!opencv-matrix\n         rows: 2000000000\n         cols: 2000000000\n"
                   "         dt: u\n         data: [ 1 ]\n");
  reports.clear();
  EXPECT_FALSE(pdtest::loadDetector(back, image));
  EXPECT_TRUE(reports.contains("backupDesc: no template image"));
  EXPECT_TRUE(pdtest::loadDetector(back, text));
}


// ---------------------------------------------------------------------------
// Grey-value check of a masked template

// A template trained through a turned rectangle (so with a mask), and a
// scene with twelve clean copies of what it shows.
struct MaskedScene {
  cv::Mat train;
  std::vector<cv::Point2f> rect;
  cv::Mat scene;
  std::vector<ScenePose> truth;
};

const MaskedScene& maskedScene() {
  static const MaskedScene s = [] {
    MaskedScene m;
    m.train = patterndraw::patternScene(cv::Size(200, 180), templ(), {{100, 90, 0, 1}});
    cv::Point2f c[4];
    cv::RotatedRect(cv::Point2f(100, 90), cv::Size2f(86, 70), 20).points(c);
    m.rect.assign(c, c + 4);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k)
        m.truth.push_back({90.0 + 150 * k + 0.37 * r, 90.0 + 150 * r + 0.21 * k, -11.0 + 2 * (4 * r + k), 1.0});
    m.scene = patterndraw::patternScene(cv::Size(640, 480), templ(), m.truth);
    return m;
  }();
  return s;
}

std::vector<float> sortedScores(PatternDetector& det, const cv::Mat& scene) {
  // Best first.
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
  det.detectMulti(scene, &poses, &scores, nullptr, 0, 12, nullptr);
  std::sort(scores.rbegin(), scores.rend());
  return scores;
}

// With the grey-value check weighing in and strictScore off, the scores come
// from the search level, where the template is about 30 px wide. A masked
// template (trained through a turned rectangle) scored 74-87.5 there at
// weight 100 on twelve clean copies, against 92-95 for the same pattern
// unmasked, and at weight 50 it fell 5-9 below its own edge score: its check
// was harsher than the unmasked one and than its full-resolution one. Now,
// in each row, every score (in order) is within 5 of its reference: the
// unmasked template's at weight 100, the masked template's own edge score
// (weight 0) at weight 50.
TEST(PatternDetectorMaskedGrey, SearchLevelCheckIsNoHarsherThanUnmasked) {
  const MaskedScene& s = maskedScene();
  PatternDetector masked, plain;
  ASSERT_TRUE(masked.trainRect(s.train, s.rect));
  ASSERT_TRUE(plain.train(templ(), nullptr));
  auto scores = [&](PatternDetector& d, int weight, bool strict) {
    d.grayValueWeight = weight;
    d.strictScore = strict;
    d.acThres = 60;
    return sortedScores(d, s.scene);
  };
  struct Row {
    int weight;
    bool strict;
    bool againstPlain;  // else against the masked template at weight 0
  };
  const Row rows[] = {{100, false, true}, {100, true, true}, {50, false, false}, {50, true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "weight " << r.weight << (r.strict ? " strict" : ""));
    const std::vector<float> m = scores(masked, r.weight, r.strict);
    const std::vector<float> ref = r.againstPlain ? scores(plain, r.weight, r.strict) : scores(masked, 0, r.strict);
    ASSERT_EQ(ref.size(), 12u);
    ASSERT_EQ(m.size(), 12u) << ::testing::PrintToString(m);
    for (size_t i = 0; i < m.size(); ++i)
      EXPECT_GE(m[i], ref[i] - 5.f) << i << ": " << ::testing::PrintToString(m) << " against "
                                    << ::testing::PrintToString(ref);
  }
}

}  // namespace

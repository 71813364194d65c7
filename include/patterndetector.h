// PatternDetector: the edge-peak matcher as a module instance. It owns one
// trained template (PeakPatternDescriptor), nineteen public parameters that
// steer training and search, a reader-writer lock guarding the template, and
// shares one process-wide detection mutex with every other detector.
//
// Locking: train, clear, prune, detect and detectMulti hold the detector's
// lock exclusively (a detection takes the detection mutex inside it when
// enableDetectMutex is on, and releases it first); queries, drawings and the
// template part of write hold it shared; read holds it exclusively only to
// install the template. The region and rectangle forms, drawPoseFitted and
// getRefPoint take no lock of their own. The lock is not recursive: an
// operation never calls a locking operation of its own object while holding
// the lock. Parameters are plain fields: change them only between operations.
//
// Poses are cv::Vec4f (x, y, angle in degrees, scale) of the template centre.
// A positive angle turns the template clockwise as the image is seen (y
// pointing down): a part turned by +37 degrees with cv::getRotationMatrix2D
// (counter-clockwise on screen) is found at -37 degrees.
// Scores are percent of the template's total weight, 0 when nothing is found;
// without strictScore they are taken at the search level, so only scores of
// strictScore searches compare across searches and templates.
// Contrast: a search looks at a place only near image edges whose 5 x 5
// Sobel magnitude in its working image exceeds half that of the template's
// edges around its centre, at most 1000 (a sharp step of about 21 grey
// levels), whatever the parameters. With a template of about 45 grey levels
// of contrast or more, a part whose edges stand less than about 21 grey
// levels above its ground (24 for text strokes) is not found at any
// acThres, nor one fainter than half the template's contrast. The first
// sweep looks only where the neighbourhood's mean gradient lies within 1000
// of the template's; a fainter part is looked at only when that sweep
// accepted fewer results than asked (detect counts none that scores below
// acThres at full resolution), so among other parts that score above
// acThres it is lost to them. For faint parts, train on the template with
// its contrast brought down to the scenes' (cv::Mat::convertTo with gain g
// and offset (1 - g) x ground), or stretch the scene's contrast about its
// ground before the search.
// A template cut from a photo with its background carries texture and
// scratches that no other photo matches, so its true instances score low at
// full resolution. A refined result below acThres there is judged on the
// template's part structure (its full-resolution peaks that the search
// level sees too, but for straight runs of them reaching the template's
// border at both ends: scratches across the photo): scoring at least halfway from acThres to 100 over it, the
// result stands (with strictScore, that is its score); from acThres on, it
// is kept in doubt, behind every other result; below acThres, a result
// scoring 0 over all peaks and a near miss at the search level are
// rejected, any other is kept in doubt (a result scoring 0 over all peaks
// stays in doubt above acThres 60 from a part score of 60 on). With
// strictScore a result in doubt is dropped.
// acThres: without strictScore a result reaching it at the search level
// reports its search-level score, a near miss below it its full-resolution
// score; the full-resolution checks (coverage of peaks matching at 0.85 x
// acThres / 100, the grey-value cut-off) judge at acThres. Lowering it
// admits weaker instances and also other parts and ground, which can take
// an instance's place among maxCount results when they score higher at the
// search level; raising it returns fewer results. detect (one result)
// returns a result scoring at full resolution at least halfway from acThres
// to 100 at once; one scoring less there holds its place only until another
// candidate, refined within the search's budget, scores higher there, so a
// wrong pose outscoring a weak instance at the search level only does not
// take its place. Where every pose it refined within the budget scores
// below acThres at full resolution, it looks through the second sweep too,
// and only a pose scoring at least acThres there replaces the best of them.
// Nothing throws: OpenCV errors inside training or search are reported and
// give false or 0.
#pragma once

#include "mrcore.h"

#include <memory>
#include <vector>

#include "brakkenmodule.h"
#include "detectroi.h"
#include "peakpattern.h"
#include "peaksearch.h"
#include "rwmutex.h"

class PatternDetector : public IBrakkenModuleInstance {
 public:
  PatternDetector();
  ~PatternDetector() override;
  PatternDetector(const PatternDetector&) = delete;
  PatternDetector& operator=(const PatternDetector&) = delete;

  // --- Training ------------------------------------------------------------
  // Trains on the region image of the rotated rectangle given by the first
  // four corners (image coordinates), masked by the region; fewer than four
  // corners train on the whole image. A corner that is not a finite point
  // refuses the rectangle: false, reported, the template kept.
  virtual bool trainRect(const cv::Mat& img, const std::vector<cv::Point2f>& rect);
  // Trains on img (grey, BGR or BGRA) with an optional mask (null or empty:
  // none). The new template replaces the old one only on success.
  virtual bool train(const cv::Mat& img, const cv::Mat* mask);
  virtual bool isTrained() const;
  // Drops the template.
  virtual void clear();
  // Removes the listed peaks (indices as getPeakPoints numbers them: the
  // search peaks, then the full-resolution peaks) from the trained template
  // and tunes it again; each list replaces the previous one. img is the
  // template image the detector was trained on. An index outside 0 .. the
  // peak count - 1 refuses the list: false, reported naming the index and
  // the range, nothing pruned.
  virtual bool prune(const cv::Mat& img, const std::vector<int>& pruneIdx);
  // Template centre at full resolution; (0, 0) when untrained.
  virtual cv::Point2f getTemplateCenter() const;

  // --- Detection -----------------------------------------------------------
  // Region form: searches the region image; the found x, y are mapped to
  // image coordinates, the angle and scale stay those of the region image.
  virtual float detectInRoi(const cv::Mat& img, DetectRoi& roi, cv::Vec4f* pose, cv::Mat* candMap);
  // Rectangle form: a region of the rotated rectangle of the first four
  // corners; fewer than four search the whole image. A corner that is not a
  // finite point refuses the rectangle (0, reported), in detectMultiInRect
  // as well.
  virtual float detectInRect(const cv::Mat& img, const std::vector<cv::Point2f>& rect, cv::Vec4f* pose,
                             cv::Mat* candMap);
  // Best pose and its score; the pose is written only when one is found.
  // Images handed in are only read by every detection form.
  // candMap (optional) receives the candidates as a row of CV_32FC3 (x, y,
  // score); mask (optional, img's size) marks where the centre may lie.
  virtual float detect(const cv::Mat& img, cv::Vec4f* pose, cv::Mat* candMap, const cv::Mat* mask);
  virtual int detectMultiInRoi(const cv::Mat& img, DetectRoi& roi, std::vector<cv::Vec4f>* poses,
                               std::vector<float>* scores, cv::Mat* candMap, int reserved, int maxCount);
  virtual int detectMultiInRect(const cv::Mat& img, const std::vector<cv::Point2f>& rect,
                                std::vector<cv::Vec4f>* poses, std::vector<float>* scores, cv::Mat* candMap,
                                int reserved, int maxCount);
  // Up to maxCount accepted poses, in descending order of their scores;
  // `reserved` is not read. Scores are appended to *scores, *poses is
  // resized. Returns the number found. No pose comes back twice, and two
  // results whose boxes overlap beyond `overlap` stand for one instance
  // unless the parts lie apart (neither's edges on the other's or inside
  // it, as with an L in another's corner): then both are returned.
  virtual int detectMulti(const cv::Mat& img, std::vector<cv::Vec4f>* poses, std::vector<float>* scores,
                          cv::Mat* candMap, int reserved, int maxCount, const cv::Mat* mask);

  // --- Drawing and queries (empty results when untrained) -------------------
  // The full-resolution peaks at the pose on a transparent CV_8UC4 canvas of
  // rows x cols whose top-left corner is `offset` in the image. Colours are
  // made opaque; zeroScalar asks for a random colour.
  virtual cv::Mat drawPose(const cv::Vec4f& pose, int cols, int rows, const cv::Point2f& offset, bool marks,
                           cv::Scalar colour, cv::Scalar markColour) const;
  // drawPose on a canvas just large enough for the posed template, which is
  // centred on it; empty, reported, when that canvas would exceed 8192 x 8192
  // pixels.
  virtual cv::Mat drawPoseFitted(const cv::Vec4f& pose, bool marks, cv::Scalar colour, cv::Scalar markColour);
  // A colour copy of img enlarged by zoom with the peaks drawn at the pose.
  // zoom must be a positive number whose canvas holds at most 8192 x 8192
  // pixels (a 640 x 480 image up to zoom 14.7); otherwise the result is empty
  // and the zoom reported.
  virtual cv::Mat drawPoseOnImage(const cv::Mat& img, const cv::Vec4f& pose, bool marks, float zoom,
                                  cv::Scalar colour, cv::Scalar markColour) const;
  virtual cv::Mat drawPoses(const std::vector<cv::Vec4f>& poses, int cols, int rows, const cv::Point2f& offset,
                            bool marks, cv::Scalar colour, cv::Scalar markColour) const;
  // A copy of img with the peaks drawn at every pose; `unused` is not read.
  virtual cv::Mat drawPosesOnImage(const cv::Mat& img, const std::vector<cv::Vec4f>& poses, bool marks,
                                   float unused, cv::Scalar colour, cv::Scalar markColour) const;
  // Segments (x1, y1, x2, y2) along the edge at each positively weighted
  // full-resolution peak, of `length` (0.7 x the peak spacing when <= 0),
  // at most 5.
  virtual std::vector<cv::Vec4f> getIndicatorLines(const cv::Vec4f& pose, float length) const;
  // (x, y, direction, size) per peak of the search and then the
  // full-resolution descriptor, numbered as prune lists count them; a
  // negative size marks a pruned peak, (0, 0, 0, 0) a peak without weight.
  virtual std::vector<cv::Vec4f> getPeakPoints(const cv::Vec4f& pose) const;
  // The reference point (xOffset, yOffset), template pixels from the centre,
  // at the pose; (NaN, NaN), reported, when an offset is not a finite number.
  virtual cv::Point2f getRefPoint(const cv::Vec4f& pose) const;

  // --- Stored form -----------------------------------------------------------
  // The nineteen parameters, then "templateDesc" when trained, into the
  // current map of fs. False when fs is not open.
  virtual bool write(cv::FileStorage& fs) const;
  // Loads the parameters and replaces the template by the stored one, or by
  // none. The node must hold a stored detector as write produces it: a map
  // whose keys are all among the nineteen parameters and "templateDesc", at
  // least one of them (a missing parameter reads as 0), each parameter a
  // number of its kind (a whole number, or a real within the range of the
  // field's type; a flag is true when not 0). False, with a report and
  // nothing changed, for any other node: not a map, an empty map, another
  // kind of file, a misspelled key, a string, an empty value or a non-finite
  // number. False also for a stored template that is refused (the parameters
  // are read and the detector is then untrained). A number outside its
  // parameter's range is read as it is: the operations that use it take it
  // as the parameters below say, and report it. Not allowed while another
  // thread uses this detector: the parameters are written without a lock.
  virtual bool read(const cv::FileNode& node);

  BRAKKEN_MODULE_INSTANCE_OPERATIONS(PatternDetector)

  // --- Parameter pack ----------------------------------------------------------
  // Fills every field of pack from the parameters for a search whose default
  // accuracy code is defaultCode (0x23 single, 0x12 multiple detection),
  // with the parameters taken and reported as a search takes them. The
  // coarse steps come from the template's largest steps, read under the
  // lock (0 when untrained). The second form takes the hardware thread
  // count.
  void makeParamPack(PeakPatternParamPack& pack, int defaultCode) const;
  void makeParamPack(PeakPatternParamPack& pack, int defaultCode, unsigned hardwareThreads) const;

  // The process-wide detection mutex shared by all detectors.
  static RwMutex& detectMutex();

  // Observer of the matcher runs, for tests: called with +1 right before a
  // detection runs the matcher and -1 right after, inside the locks. Null
  // (the default) observes nothing.
  using SearchObserver = void (*)(int delta);
  static void setSearchObserver(SearchObserver observer);

  // --- Parameters ------------------------------------------------------------
  // Read afresh by every operation that uses them. A search (detect,
  // detectMulti and their forms, makeParamPack) takes a value outside the
  // range given here at the nearest end of the range and reports it, naming
  // the field, once per call; fields without a range take every value.
  int acThres = 70;            // accept threshold, percent of the template weight, 0..100
  int coarseACThres = 0;       // second accept threshold, percent, 0..100; 0: derived from acThres
  int angle = 15;              // searched angles: -angle .. +angle degrees, 0..180
  int scale = 1;               // searched scales: 1 -/+ scale percent, 0..50
  // Permitted overlap of two results, percent, 0..100. Through
  // overlapRatio = 1 - overlap / 100 it also sets the matched-coverage
  // minimum (coverageFactor x overlapRatio of the template's weight must
  // match closely; coverageFactor 0.5..1, tuned in training) and the border
  // margin (a result's centre lies at least (sqrt(overlapRatio) - 0.5)
  // template widths and heights inside the image: 0.21 at 50, 0.5 at 0,
  // none from 75). Low values lose results: at 0 and 1, detectMulti at its
  // default accuracy returned 31-44 of 59 well-separated drawn parts (57-59
  // at 50; with accLevel 3, 57-59 at 0 and 1, 59 from 5), and of 96 parts reaching
  // 10-53 px over the image border (detect finds 95 of them at overlap 50),
  // detect returned 7 and detectMulti 4.
  int overlap = 50;
  bool ignorePolarity = false; // copied into the pack, read by no stage
  bool ignoreMissing = true;   // positive-cosine scoring in the fine search
  // Reference point relative to the template centre, template pixels: any
  // finite number; searches report one that is not (they do not read it).
  float xOffset = 0.f;
  float yOffset = 0.f;
  int threadNum = 0;           // stripes of the parallel loops; 0: from the hardware
  float detailLevel = 0.5f;    // detail level of training: finite (training refuses others)
  // Accuracy 0..4; negative: the operation's default (3 for detect, 1 for
  // detectMulti). Above 4 a search runs with accuracy code 0, as at level 0
  // (no final refinement), and reports the field.
  int accLevel = -1;
  int coarseStepX = 0;         // coarse grid step when > 0 (the search takes at most the
                               // template's largest step); 0 or less: from accLevel
  int coarseStepY = 0;
  bool enableDetectMutex = true;  // serialise detections of all detectors
  bool bias = false;
  bool useCache = true;        // compiled-peak cache
  bool strictScore = false;
  int grayValueWeight = 0;     // weight of the grey-value check, percent, 0..100

 protected:
  PeakPatternDescriptorPtr templateDesc;  // null: untrained
  mutable RwMutex descMutex;              // guards templateDesc; destroyed first
};

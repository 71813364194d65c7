// The valve-stem detector and the two records of one run: the configuration
// and working values (InputParam) and the results (OutputParam).
#pragma once

#include "mrcore.h"

#include <QString>

#include <vector>

#include "mrbase/zqbdefine.h"

namespace quib_base {
struct quibCircle;
}

// Configuration and working values of one run, filled from the host's
// parameters and the task. Copies share matrix pixels by reference count.
struct InputParam {
  QString modelName;                  // task's model name
  cv::Mat valveTemplate;              // grey valve template
  int valveOffset = 0;                // expected valve position, angle steps
  int startOffset = 0;                // strip step of the published angle's zero
  float valveWidth = 0.f;             // half-width parameter of the searched ring
  float valveDis = 0.f;               // valve radius about the hub centre, pixels
  float startDis = 0.f;               // carried, not read by the detector
  cv::Point2f centerPoint{0.f, 0.f};  // hub centre used for detection
  double scoreTh = 0.0;               // score threshold in percent
  int angleSteps = 0;                 // steps per turn; the run sets 3600
  int centerAlg = 0;                  // 0: configured centre; otherwise searched
  int barScore = 0;                   // spoke-check threshold in percent
  cv::Mat barTemplate;                // grey spoke template
  int withinOffset = 0;               // steps from a spoke's centre to the valve
  int barNum = 0;                     // number of spokes
  cv::Mat centerRoi;                  // grey centre template
  int flagCircle = 0;                 // 1: the valve sits on a spoke
  cv::Mat reservedMat1;               // unused
  int backgroundThresh = 0;           // grey threshold of the background difference
  int reservedInt = 0;                // unused
  ZQ_DETECTOR_ROI_DATA cirlceArea;    // optional search rectangle of the hub circle
  cv::Mat background;                 // grey image of the empty fixture
  cv::Point2f center{0.f, 0.f};       // configured (calibrated) hub centre
  cv::Mat reservedMat2;               // unused
  double cMatchScore = 0.0;           // hub-model verification threshold
  int wheelType = 0;                  // 0 motorcycle hub, 1 car hub
};

// Results of one run, read back for publication.
struct OutputParam {
  double timeMs = 0.0;                // run time before the overlay, ms
  double rawAngle = 3610.0;           // valve position in strip steps; 3610: no angle
  double angle = 0.0;                 // published angle in degrees
  double score = 0.0;                 // similarity of the found valve, 0..1
  int error = 0;                      // error bits 1, 2, 4, 8, 16
  bool found = false;                 // the detection ran past its input checks
  QString resultTip;                  // readable hint of the error bits
  cv::Point2f valvePoint{0.f, 0.f};   // valve position of the rotated-template search
  int centerNeedCali = 0;             // 1: found centre too far from the configured one
  double judgeScore = -1.0;           // hub-model verification score; -1: not run
};

// The valve-stem detector. It holds no data; its constructor registers the
// 3600-step trig table.
class Gantrel {
 public:
  Gantrel();
  ~Gantrel();

  // Hub centre to use; (0, 0) when none was found. Car-hub paths fill hubCrop.
  cv::Point2f getCenterPoints(cv::Mat& gray, const cv::Mat& centerTemplate, InputParam in,
                              cv::Point2f center, cv::Mat& hubCrop);
  // Hub crop found by background difference and circle fits (empty when
  // nothing was found); the hub circle goes to *circle when not null.
  cv::Mat findCircleObject(const cv::Mat& image, const cv::Mat& backgroundImg, int thresh,
                           quib_base::quibCircle* circle);
  // image - background per pixel, saturated at 0 (background rescaled to fit).
  cv::Mat getForeImage(const cv::Mat& image, const cv::Mat& background);

  // Valve search on the polar strip; writes in.centerPoint (rounded to whole
  // pixels) and out.rawAngle, out.score, out.error, out.found. A valve match
  // that would pass but hardly leads the same template's best score in the
  // other bands (and, on motorcycle hubs, on a plain surface) gives no angle
  // (3610) and score 0, with a warning.
  bool detect(cv::Mat& gray, InputParam& in, OutputParam& out, cv::Mat& display);

  // Published angle: 361 on any error bit, wrapped into [0, 360), plus jitter.
  double finalizeAngle(double angle, int error);
  // text with one entry appended per set error bit.
  QString errorFlagsText(QString text, int error);
  // Draws the result texts and direction graphics into the display image.
  void drawDetectResult(cv::Mat& display, const InputParam& in, const OutputParam& out);

  // Alternative hub centre: the centre of the last dark (grey <= 40), filled,
  // nearly circular blob in the 160 x 160 window around `center` (clipped to
  // the image). The given centre when in.centerAlg is 0, when no blob
  // qualifies, or for a non-finite centre or an image that is not CV_8UC1.
  cv::Point2f findDarkBlobCenter(cv::Mat& gray, cv::Point2f center, InputParam in);
};

// Euclidean distance in single precision.
float pointDistance(const cv::Point2f& a, const cv::Point2f& b);

// Search rectangle of a region value: the first shape of the first group,
// values 0 and 1 the centre, |values 2| and |values 3| the width and height.
// False for no region (no shape group) and, with a warning, for a region the
// plug-in does not accept (first group without shapes, a first shape with
// fewer than four values, or a non-finite value); centre and size are then
// left untouched, and the car-hub centre search treats the region as absent.
bool regionSearchRect(const ZQ_DETECTOR_ROI_DATA& region, cv::Point2f* centre, cv::Size2f* size);

// Valve search on the polar strip.
void findCandidateValsInMat(const cv::Mat& matchMap, std::vector<cv::Point>& candidates,
                            InputParam in);
void findOffsets(InputParam in, const std::vector<cv::Point>& candidates,
                 std::vector<double>& offsets);
cv::Mat extractStripBand(const cv::Mat& src, int start, int width);
void pickNearestBarAngle(const cv::Mat& matchMap, const InputParam& in, double* score, int* pos);

// Band choice: similarity(i, j) is the best wrap-around match (along the
// rows, TM_CCORR_NORMED) of band j inside band i.
cv::Mat bandSimilarity(const std::vector<cv::Mat>& bands);
// The two least similar bands by column sums of the similarity matrix: b1 is
// the first band with the smallest sum (0 when every sum is 1000 or more), b2
// the band of the second-smallest distinct sum, the later band of equal sums
// (0 when there is only one distinct sum).
void leastSimilarBands(const cv::Mat& similarity, int* b1, int* b2);
// Largest orientation score (tempScoreShoot, mode 1) of the band's crop at
// (10, 0) and of its three corner crops against templ.
double confirmBandScore(const cv::Mat& band, cv::Mat& templ);

// Band confirmation by gradient orientation.
double tempScoreShoot(cv::Mat& crop, cv::Mat& templ, int detectMode);
void toOrientationMap(cv::Mat& image);
void gradientMagnitude(cv::Mat& image, cv::Mat* dx, cv::Mat* dy);
cv::Mat gradientOrientation(const cv::Mat& dx, const cv::Mat& dy);
// Appends the three template-sized corner crops (dc, 0), (0, dr), (dc, dr) of
// a band, dc and dr being the band's extra columns and rows; they share the
// band's pixels.
void collectCornerCrops(const cv::Mat& band, const cv::Mat& templ, std::vector<cv::Mat>& crops);

// Result overlay: the text lines in drawing order, each with its baseline y.
struct OverlayTextLine {
  int y;
  QString text;
};
std::vector<OverlayTextLine> overlayTextLines(const InputParam& in, const OutputParam& out);

// Detector routines that no run calls.
//
// Binarises the CV_8UC1 strip (Otsu) and sets to 0 the columns of the bars
// seen in its lower part (rows rows/2 + 30 on): columns whose normalised
// projection reaches 0.8, joined across gaps of up to 120 columns. A strip
// without such a lower part is left as it is.
void blankSpokeColumns(cv::Mat& strip, int);
// Sets to 255 one band (valve template width + 40 columns, starting 20 before
// the template's left edge, continued across the seam at in.angleSteps) per
// offset, over strip.rows rows of the target, clipped to the target.
void paintValveBands(const cv::Mat& strip, const std::vector<double>& offsets, InputParam in,
                     cv::Mat& target);
// Sets the columns p.x -/+ half the spoke template width (clipped to the map)
// of every row to value, then returns the location of the map's maximum.
cv::Point suppressBandAndFindMax(cv::Mat& map, cv::Point p, double value, InputParam in);
// True when the strip's circular self-similarity peaks lie about one spoke
// period (in.angleSteps / in.barNum) apart: fewer than 3 of the first six
// gaps differ from it by more than 10 columns. False (reported) unless
// 1 <= in.barNum <= strip columns and in.angleSteps >= 1.
bool checkSpokePeriodicity(const cv::Mat& strip, InputParam& in);
// Index of the first band holding the best wrap-around match of templ; -1
// when no band can be matched.
int bestBandIndex(const std::vector<cv::Mat>& bands, cv::Mat templ);
// Weighted mean and sample standard deviation of the column index of a
// one-row CV_32F histogram (weight sum counted in whole units); either
// pointer may be null. A weight sum below 1, or another matrix, is reported
// and gives 0 and 0.
void histogramMeanStd(const cv::Mat& hist, double* mean, double* stdDev);
// Older valve search: the valve template, rotated to each whole degree and cut
// to its central 30 x 30, matched (TM_CCOEFF_NORMED) at every pixel of the
// ring valveDis -/+ 30 whose angle lies in the range of an offset. Writes the
// best window's centre to out.valvePoint, its angle to out.angle, its score to
// out.score and half the crop width to in.valveWidth; false when no window
// was matched (score -2147483648), and, writing nothing, for an empty or
// non-CV_8UC1 image or template, a template under 30 x 30, a valveDis that is
// not finite or below 30, a non-finite centre or in.angleSteps < 1.
bool searchValveByRotatedTemplates(const cv::Mat& gray, InputParam& in, OutputParam& out,
                                   std::vector<double> offsets);

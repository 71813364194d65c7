// Detection region: the union of added shapes minus the union of subtracted
// shapes, all in image coordinates, cut out of an image as a region image
// (the shapes' bounding box, turned by -angle and scaled) with its mask and
// the affine maps between region-image and image coordinates.
//
// The shape classes are declared here and defined in roishapes.h.
//
// A region computes its geometry lazily inside its getters and takes no lock:
// one region is used from one thread at a time. The mapping operations use the
// maps of the last cut or query (getRoiImage, getMask, getRoiRect,
// getRoiSize) and never recompute them.
#pragma once

#include "mrcore.h"

#include <memory>
#include <string>
#include <vector>

#include "brakkenmodule.h"

// Shape code of a detection-region shape: a 4-byte value that converts to and
// from int.
struct RoiShapeType {
  enum Code : int {
    None = 0,  // invalid
    Rectangle = 1,
    Polygon = 2,
    Circle = 3,
    Annulus = 4,
    AnnulusSector = 5,
    Ellipse = 6,
    Mask = 7,
  };

  RoiShapeType(int c = None) : code(c) {}  // NOLINT: implicit by design
  operator int() const { return code; }    // NOLINT

  int code;
};
static_assert(sizeof(RoiShapeType) == 4, "shape code is a 4-byte value");

class DetectRoi : public IBrakkenModuleInstance {
 public:
  // Base of all shapes. `draw` paints into an 8-bit canvas in region-image
  // coordinates: offset is the crop's top-left corner in the image, transform
  // the region's 2x3 CV_64F map from crop to region coordinates, colour 255
  // for an added and 0 for a subtracted shape, shift the fractional bits.
  class ShapedRoiBase {
   public:
    explicit ShapedRoiBase(RoiShapeType t) : type(t) {}
    ShapedRoiBase(const ShapedRoiBase&) = default;
    ShapedRoiBase& operator=(const ShapedRoiBase&) = default;

    virtual bool setVertexes(const std::vector<cv::Point2f>& vertexes) = 0;
    virtual std::vector<cv::Point2f> getVertexes() const = 0;
    virtual std::vector<cv::Point2f>& vertexesRef() = 0;
    // Convex hull of `hull` and the shape's outline points.
    virtual std::vector<cv::Point2f> mergeHull(const std::vector<cv::Point2f>& hull) const = 0;
    virtual void draw(cv::Mat& canvas, const cv::Point& offset, const cv::Mat& transform,
                      const cv::Scalar& colour, int shift) const = 0;
    virtual ~ShapedRoiBase() = default;

    bool isValid() const { return type != RoiShapeType::None; }

    RoiShapeType type;
  };

  class RoiRectangle;
  class RoiPolygon;
  class RoiCircle;
  class RoiAnnulus;
  class RoiAnnulusSector;
  class RoiEllipse;
  class RoiMask;

  using ShapePtr = std::shared_ptr<ShapedRoiBase>;

  DetectRoi();
  // Copies every member; the copy shares the shape objects and the maps'
  // buffers with the source (maps are never written in place).
  DetectRoi(const DetectRoi&) = default;
  DetectRoi& operator=(const DetectRoi&) = default;
  ~DetectRoi() override;

  // Removes every shape and the geometry; the settings stay.
  virtual void clear();
  // True when there is neither an added nor a subtracted shape.
  virtual bool isEmpty() const;
  // setAngle(angleFromYAxis(direction)).
  virtual void setAngle(const cv::Point2f& direction);
  // Each setter marks the geometry for recomputation when the value changes
  // (a NaN on either side counts as a change).
  virtual void setAngle(float degrees);
  virtual void setScale(float s);
  virtual void setReserveSize(int r);
  // Adds (subtracts) a shape built from `points`; `mask` is read only for
  // RoiShapeType::Mask and must then be a non-empty CV_8UC1 image, whose
  // buffer the shape shares. Shapes that cannot be built are dropped.
  virtual void addRoi(const std::vector<cv::Point2f>& points, RoiShapeType type, const cv::Mat* mask);
  virtual void subRoi(const std::vector<cv::Point2f>& points, RoiShapeType type, const cv::Mat* mask);
  // The region image of img and, when `mask` is given, its mask (getMask).
  // A region that cannot be cut gives img itself and an empty mask; an
  // unrotated region inside the image gives a view of img. A turned or scaled
  // region whose crop or region image reaches 32767 pixels on a side or
  // 2^28 pixels in area is reported and cannot be cut.
  virtual cv::Mat getRoiImage(const cv::Mat& img, const cv::Point2f& direction, cv::Mat* mask);
  virtual cv::Mat getRoiImage(const cv::Mat& img, float angle, cv::Mat* mask);
  virtual cv::Mat getRoiImage(const cv::Mat& img, cv::Mat* mask = nullptr);

  // Region image to image: a += angle when the region is turned.
  virtual void angleToImage(float& a) const;
  // Centre and direction mapped to the image; the size follows the scale.
  virtual void rotatedRectToImage(cv::RotatedRect& rr) const;
  virtual void pointToImage(int& x, int& y) const;
  virtual void pointToImage(double& x, double& y) const;
  virtual void pointToImage(float& x, float& y) const;
  // The segment in image coordinates, cut back to (or stretched along its
  // line to) the region's hull.
  virtual void segmentToImage(cv::Vec4f& segment) const;
  virtual void segmentsToImage(std::vector<cv::Vec4f>& segments) const;
  // Image to region image.
  virtual void pointToRoi(int& x, int& y) const;
  virtual void pointToRoi(double& x, double& y) const;
  virtual void pointToRoi(float& x, float& y) const;

  // The crop rectangle and the region image's size; empty when the region
  // has no geometry. A mask-only region needs an image size: these give the
  // image rectangle of its last cut, and empty values before the first.
  virtual cv::Rect getRoiRect();
  virtual cv::Size getRoiSize();

  // Derived regions: a new region with this one's settings and every shape
  // rebuilt from its vertexes, moved by `offset`, scaled about (0, 0) by
  // (sx, sy), or mapped by an affine given as six values of any depth in row
  // order. Mask images follow: shared when moved; resized (and flipped for a
  // negative factor, at least one pixel a side) when scaled; warped by the
  // linear part when mapped. The empty default region when the argument is
  // not usable (not finite, a zero factor, not six values) or a shape cannot
  // follow (a mask beyond the region's limits, coordinates beyond float).
  virtual DetectRoi getTranslatedRoi(const cv::Point2f& offset) const;
  virtual DetectRoi getScaledRoi(float sx, float sy) const;
  virtual DetectRoi getConvertedRoi(const cv::Mat& affine) const;

  // CV_8UC1 mask of the region image, 255 inside. The shared emptyMat when no
  // mask is needed, a new empty matrix when the region has no geometry.
  virtual cv::Mat getMask(const cv::Size& imgSize);
  // CV_8UC4 view of an 8-bit image with the region's mask as alpha plane;
  // img itself when the region has no mask.
  virtual cv::Mat highlightRoi(const cv::Mat& img);
  virtual bool isMaskNeeded() const;

  // Recomputes the geometry when marked; false when the region cannot be cut.
  bool updateGeometry(const cv::Size& imgSize);
  bool hasGeometry() const { return !imgToRoiMat.empty(); }
  // The interpolation flag only matters when cutting: nothing is marked.
  void setInterFlag(int f) { interFlag = f; }

  void pointToImage(cv::Point2f& p) const { pointToImage(p.x, p.y); }
  void pointToRoi(cv::Point2f& p) const { pointToRoi(p.x, p.y); }

  // Cuts the region: getRoiImage(img, mask).
  cv::Mat operator()(const cv::Mat& img, cv::Mat* mask = nullptr) { return getRoiImage(img, mask); }

  // Copies the seven settings (angle to maskOnly) and nothing else.
  void copySettings(const DetectRoi& source);
  // Stored form, written into the storage's current map: the settings that
  // differ from their initial values, then "addRois" and "subRois". False,
  // with nothing written, when the storage is not open.
  bool write(cv::FileStorage& fs) const;
  // Replaces shapes and settings with the stored ones (missing settings take
  // their initial values). Settings and shape entries that are not of the
  // expected kind or range are left out; the answer is then false, as it is
  // for a node that is not a map. A reserveSize that would make the crop
  // larger than 2^28 pixels is reported and left out too. Never throws.
  bool read(const cv::FileNode& node);

  BRAKKEN_MODULE_INSTANCE_OPERATIONS(DetectRoi)

  // Settings.
  float angle;       // degrees; the region image is the crop turned by -angle
  float scale;       // region image relative to the image
  int interFlag;     // interpolation of the warp (INTER_AREA)
  int borderMode;    // border of the warp (BORDER_CONSTANT)
  int reserveSize;   // margin in pixels around the shapes' bounding box
  int fracBit;       // fractional bits when painting the mask
  bool maskOnly;     // the region image is the whole image, restricted by the mask

  // Shapes, in the order given.
  std::vector<ShapePtr> addRois;
  std::vector<ShapePtr> subRois;

  // Geometry.
  std::vector<cv::Point2f> roiHull;  // convex hull of the added shapes, image coordinates
  cv::RotatedRect roiHullRect;       // minAreaRect of roiHull
  cv::Rect roiRect;                  // crop rectangle in the image
  cv::Size roiSize;                  // size of the region image
  cv::Mat imgToRoiMat;               // 2x3 CV_64F: crop coordinates to region image
  cv::Mat roiToImgMat;               // 2x3 CV_64F: region image to image coordinates
  bool dirty;                        // the geometry must be recomputed

 private:
  ShapePtr buildShape(const std::vector<cv::Point2f>& points, RoiShapeType type, const cv::Mat* mask) const;
  bool computeGeometry(const cv::Size& imgSize);
  void resetGeometry();
  bool isWarped() const;
};

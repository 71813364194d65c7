// Host SDK definitions shared by the inspection host and its algorithm
// plug-ins: value-type ids and names, the parameter declaration record, the
// region value type, the Qt metatype declarations that let OpenCV matrices and
// regions travel inside a QVariant, and the matrix-to-QImage conversion.
//
// Everything is defined here, so each source that includes this header owns
// its own copy of the file-scope objects.
#pragma once

#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include <QDebug>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

#include <algorithm>
#include <utility>

// Value-type id of a parameter; the index into hostTypeNames.
enum ParamValueType : int {
  ZQ_TYPE_INT = 0,
  ZQ_TYPE_BOOLEAN = 1,
  ZQ_TYPE_STRING = 2,
  ZQ_TYPE_DOUBLE = 3,
  ZQ_TYPE_IMAGE = 4,
  ZQ_TYPE_POINT = 5,
  ZQ_TYPE_POINTF = 6,
  ZQ_TYPE_RECT = 7,
  ZQ_TYPE_RECTF = 8,
  ZQ_TYPE_ROI = 9,
  ZQ_TYPE_MAT = 10,
  ZQ_TYPE_LIST_INT = 11,
  ZQ_TYPE_LIST_BOOLEAN = 12,
  ZQ_TYPE_LIST_STRING = 13,
  ZQ_TYPE_LIST_DOUBLE = 14,
  ZQ_TYPE_USERLINE = 15,
  ZQ_TYPE_LINEF = 16,
  ZQ_TYPE_CIRCLE = 17,
  ZQ_TYPE_CIRCLEF = 18,
  ZQ_TYPE_POLYGON = 19,
  ZQ_TYPE_POLYGONF = 20,
  ZQ_TYPE_TRANSFORM = 21,
  ZQ_TYPE_WORD = 22,
  ZQ_TYPE_VARIANT = 23,
  ZQ_TYPE_MAP_VARIANT = 24,
  ZQ_TYPE_LIST_POLYGON = 25,
  ZQ_TYPE_LIST_POLYGONF = 26,
  ZQ_TYPE_LIST_CIRCLE = 27,
  ZQ_TYPE_LIST_CIRCLEF = 28,
  ZQ_TYPE_LIST_POINT = 29,
  ZQ_TYPE_LIST_POINTF = 30,
  ZQ_TYPE_LIST_LINE = 31,
  ZQ_TYPE_LIST_LINEF = 32,
  ZQ_TYPE_COUNT = 33
};

// Names of the value types, indexed by id.
static const QString hostTypeNames[ZQ_TYPE_COUNT] = {
    QStringLiteral("INT"),           QStringLiteral("BOOLEAN"),       QStringLiteral("STRING"),
    QStringLiteral("DOUBLE"),        QStringLiteral("IMAGE"),         QStringLiteral("POINT"),
    QStringLiteral("POINTF"),        QStringLiteral("RECT"),          QStringLiteral("RECTF"),
    QStringLiteral("ROI"),           QStringLiteral("MAT"),           QStringLiteral("LIST_INT"),
    QStringLiteral("LIST_BOOLEAN"),  QStringLiteral("LIST_STRING"),   QStringLiteral("LIST_DOUBLE"),
    QStringLiteral("USERLINE"),      QStringLiteral("LINEF"),         QStringLiteral("CIRCLE"),
    QStringLiteral("CIRCLEF"),       QStringLiteral("POLYGON"),       QStringLiteral("POLYGONF"),
    QStringLiteral("TRANSFORM"),     QStringLiteral("WORD"),          QStringLiteral("VARIANT"),
    QStringLiteral("MAP_VARIANT"),   QStringLiteral("LIST_POLYGON"),  QStringLiteral("LIST_POLYGONF"),
    QStringLiteral("LIST_CIRCLE"),   QStringLiteral("LIST_CIRCLEF"),  QStringLiteral("LIST_POINT"),
    QStringLiteral("LIST_POINTF"),   QStringLiteral("LIST_LINE"),     QStringLiteral("LIST_LINEF")};

// Declaration of one input or output parameter, handed to the host by
// reference; the host copies what it keeps.
struct AlgoParamDecl {
  int leadingInt = 0;
  int option1 = -1;
  int option2 = -1;
  int option3 = -1;
  QString key;
  int typeId = ZQ_TYPE_INT;
  QVariant defaultValue;
  QString description;
  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = true;
  QVariantMap attributes;

  AlgoParamDecl() = default;
  AlgoParamDecl(QString key_, int typeId_, QVariant defaultValue_, QString description_,
                int option1_, int option2_, int option3_, bool flag1_, bool flag2_, bool flag3_,
                QVariantMap attributes_)
      : option1(option1_),
        option2(option2_),
        option3(option3_),
        key(std::move(key_)),
        typeId(typeId_),
        defaultValue(std::move(defaultValue_)),
        description(std::move(description_)),
        flag1(flag1_),
        flag2(flag2_),
        flag3(flag3_),
        attributes(std::move(attributes_)) {}
};

// One shape of a region drawn in the host.
struct DetectorRoiShape {
  int kind = 0;
  QList<float> values;
};

// A region drawn in the host: groups of shapes plus a matrix.
struct ZQ_DETECTOR_ROI_DATA {
  QList<QList<DetectorRoiShape>> shapeGroups;
  cv::Mat regionMat;
};

Q_DECLARE_METATYPE(cv::Mat)
Q_DECLARE_METATYPE(ZQ_DETECTOR_ROI_DATA)

class EngineBase {
 public:
  // Converts a matrix to a QImage that owns its pixels: 8UC1 to an indexed
  // grey image, 8UC3 (BGR) to RGB888 with blue and red exchanged, 8UC4 to
  // ARGB32 (bytes copied as they are). Any other type gives a
  // null image and a log line; an empty matrix gives a null image.
  static QImage convMat2QImage(cv::Mat& mat) {
    switch (mat.type()) {
      case CV_8UC1: {
        if (mat.empty()) return QImage();
        QImage image(mat.cols, mat.rows, QImage::Format_Indexed8);
        if (image.isNull()) return QImage();  // allocation failed
        QVector<QRgb> table(256);
        for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
        image.setColorTable(table);
        for (int row = 0; row < mat.rows; ++row) {
          const uchar* src = mat.ptr<uchar>(row);
          uchar* dst = image.scanLine(row);
          std::copy(src, src + mat.cols, dst);
        }
        return image;
      }
      case CV_8UC3: {
        // An independent RGB888 image with blue and red exchanged; OpenCV's
        // vectorised swap writes straight into the image's own buffer.
        if (mat.empty()) return QImage();
        QImage image(mat.cols, mat.rows, QImage::Format_RGB888);
        if (image.isNull()) return QImage();
        cv::Mat pixels(mat.rows, mat.cols, CV_8UC3, image.bits(),
                       static_cast<size_t>(image.bytesPerLine()));
        cv::cvtColor(mat, pixels, cv::COLOR_BGR2RGB);
        return image;
      }
      case CV_8UC4: {
        qDebug() << "CV_8UC4";
        if (mat.empty()) return QImage();
        QImage image(mat.cols, mat.rows, QImage::Format_ARGB32);
        if (image.isNull()) return QImage();
        cv::Mat pixels(mat.rows, mat.cols, CV_8UC4, image.bits(),
                       static_cast<size_t>(image.bytesPerLine()));
        mat.copyTo(pixels);
        return image;
      }
      default:
        qDebug() << "ERROR: Mat could not be converted to QImage.";
        return QImage();
    }
  }
};

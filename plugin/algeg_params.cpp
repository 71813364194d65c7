// Parameter declaration: the 23 inputs a run reads and the 5 outputs it
// publishes, in the order the host lists them.
#include "mrcore.h"

#include <QObject>
#include <QVariant>
#include <QVariantMap>

#include "algeg.h"

namespace {

// One row of the tables in declareParams. The rows hold QVariant objects, so the tables are built
// on each call; key and description only point at string literals and own nothing.
struct ParamSpec {
  const char* key;
  // For an input, the same ZQ_TYPE_ constant that the run passes to getParamValue with this key;
  // change both together.
  int typeId;
  QVariant defaultValue;
  const char* description;  // UTF-8, passed through QObject::tr
};

// Inputs and outputs both pass through here, so they differ only in key, type, default and
// description; the trailing arguments are the same for all.
AlgoParamDecl makeDecl(const QString& key, int typeId, const QVariant& defaultValue,
                       const QString& description) {
  return AlgoParamDecl(key, typeId, defaultValue, description, -1, -1, -1, false, false, true,
                       QVariantMap());
}

}  // namespace

bool algEg::declareParams(void* /*reserved*/, IDetectorAlgorithm* alg) {
  // Without an interface nothing gets declared, yet the result is still true, so the return value
  // does not tell the two cases apart.
  if (alg == nullptr) {
    qWarning() << "declareParams: no algorithm interface";
    return true;
  }
  // An invalid QVariant marks inputs with no meaningful default. Cast to cv::Mat it yields an
  // empty image, which the run treats as missing.
  const QVariant none;
  // Keys must match the run's lookups letter for letter, "cirlceArea" included. A default may be
  // adjusted later: barScore 0 becomes max(50, 0) = 50 in readSettings.
  const ParamSpec inputs[] = {
      {"centerOffset", ZQ_TYPE_INT, QVariant(25), "圆心偏差距离，单位像素"},
      {"backgroundThresh", ZQ_TYPE_INT, QVariant(15), "背景差异性阈值"},
      {"scoreTh", ZQ_TYPE_DOUBLE, QVariant(90), "相似度评价阈值，在0~100之间"},
      {"wheelType", ZQ_TYPE_INT, QVariant(0), "轮毂类型，0摩伦，1汽轮"},
      {"flagCircle", ZQ_TYPE_INT, QVariant(0), "0：无气门芯标识，绑定气门芯标定"},
      {"centerAlg", ZQ_TYPE_INT, QVariant(0), "是否开启中心定位，0关闭，1开启"},
      {"center", ZQ_TYPE_POINTF, none, "轮毂中心坐标，绑定气门芯标定"},
      {"centerRoi", ZQ_TYPE_MAT, none, "轮毂中心模板， 绑定圆定位"},
      {"cirlceArea", ZQ_TYPE_ROI, none, "轮毂区域框选"},
      {"cMatchScore", ZQ_TYPE_DOUBLE, QVariant(0.2), "轮毂型号匹配分值"},
      {"barScore", ZQ_TYPE_INT, QVariant(0), "辐条得分值"},
      {"withinOffset", ZQ_TYPE_INT, QVariant(0), " "},
      {"barNum", ZQ_TYPE_INT, QVariant(0), " "},
      {"valveOffset", ZQ_TYPE_INT, QVariant(0), " "},
      {"startOffset", ZQ_TYPE_INT, QVariant(0), " "},
      {"valveWidth", ZQ_TYPE_DOUBLE, QVariant(0), " "},
      {"valveDis", ZQ_TYPE_DOUBLE, QVariant(0), " "},
      {"startDis", ZQ_TYPE_DOUBLE, QVariant(0), " "},
      {"valveTemplate", ZQ_TYPE_MAT, none, " "},
      {"barTemplate", ZQ_TYPE_MAT, none, " "},
      {"weightMat", ZQ_TYPE_MAT, none, " "},
      {"baseImage", ZQ_TYPE_MAT, none, " "},
      {"background", ZQ_TYPE_MAT, none, " "},
  };
  for (const ParamSpec& p : inputs) {
    const AlgoParamDecl decl =
        makeDecl(QString::fromLatin1(p.key), p.typeId, p.defaultValue, QObject::tr(p.description));
    alg->addInputParam(decl, true);
  }

  // The image output's description is a plain empty string, not translated.
  alg->addOutputParam(makeDecl(QStringLiteral("image"), ZQ_TYPE_IMAGE, QVariant(0), QString("")),
                      true);
  // "error" is a sum of distinct bits: a missing model name (2) and a centre too far off (8) give
  // 10. "resultTip" is published with "/" and scoreTh appended, so a threshold of 90 ends it in
  // "/90". The run also sets "centerPoint", "imageName" and, in batch-test mode, "batchTest",
  // which are not declared here.
  const ParamSpec outputs[] = {
      {"score", ZQ_TYPE_DOUBLE, QVariant(0), "相似度得分"},
      {"angle", ZQ_TYPE_DOUBLE, QVariant(0), "结果角度"},
      {"error", ZQ_TYPE_INT, QVariant(0), "错误类型"},
      {"resultTip", ZQ_TYPE_STRING, QVariant(0), "结果提示"},
  };
  for (const ParamSpec& p : outputs) {
    const AlgoParamDecl decl =
        makeDecl(QString::fromLatin1(p.key), p.typeId, p.defaultValue, QObject::tr(p.description));
    alg->addOutputParam(decl, true);
  }
  return true;
}

// The recording host and the task files of the command-line host.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cfloat>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointF>
#include <QTemporaryDir>

#include "hosttest.h"
#include "recordinghost.h"
#include "taskfile.h"

namespace {

// Builds a declaration from the three parts the tests vary: key, type and default. The remaining
// constructor arguments are the same for each declaration. Leaving out the default passes an
// invalid QVariant, which is why an unset key such as "center" later reads back as invalid and not
// as zero.
AlgoParamDecl decl(const char* key, int type, const QVariant& def = QVariant()) {
  return AlgoParamDecl(QString::fromLatin1(key), type, def, QStringLiteral(" "), -1, -1, -1, false,
                       false, true, QVariantMap());
}

// A host holding one declaration of each type a task file can carry.
void declareSample(RecordingAlgorithm& alg) {
  // Eight inputs and one output are declared here, and the tests depend on that count and on the
  // defaults. barNum (0) and scoreTh (90) have a default; the other inputs have none, so reading
  // them before a value is set gives an invalid QVariant.
  alg.addInputParam(decl("barNum", ZQ_TYPE_INT, 0), true);
  alg.addInputParam(decl("scoreTh", ZQ_TYPE_DOUBLE, 90), true);
  alg.addInputParam(decl("center", ZQ_TYPE_POINTF), true);
  alg.addInputParam(decl("cirlceArea", ZQ_TYPE_ROI), true);
  alg.addInputParam(decl("weightMat", ZQ_TYPE_MAT), true);
  alg.addInputParam(decl("name", ZQ_TYPE_STRING), true);
  alg.addInputParam(decl("flag", ZQ_TYPE_BOOLEAN), true);
  // Declared so that the host knows the key, although convertParamValue refuses values of this
  // type with "values of type POLYGON cannot be given".
  alg.addInputParam(decl("poly", ZQ_TYPE_POLYGON), true);
  // The one output. Its key must stay out of the inputs: the tests expect setParamValue to return
  // false for it and a task file that sets it to fail with "unknown parameter".
  alg.addOutputParam(decl("angle", ZQ_TYPE_DOUBLE, 0), true);
}

// Walks one host through its whole cycle: default, configured value, cleared value, results, then
// clearRun. The order of the calls matters, because the later checks count and index the requests
// made by the earlier ones.
TEST(RecordingHost, AnswersDefaultsThenConfiguredValuesAndRecordsEveryCall) {
  RecordingAlgorithm alg;
  declareSample(alg);
  EXPECT_EQ(alg.getParamValue(QStringLiteral("barNum"), 0), QVariant(0));
  // The second argument is what the host records as typeId; this call is the second request, so
  // requests()[1].typeId is expected to be 6 further down.
  EXPECT_FALSE(alg.getParamValue(QStringLiteral("center"), 6).isValid());
  EXPECT_FALSE(alg.getParamValue(QStringLiteral("nothing"), 0).isValid());
  EXPECT_FALSE(alg.setParamValue(QStringLiteral("nothing"), 1));
  EXPECT_FALSE(alg.setParamValue(QStringLiteral("angle"), 1));  // an output, not an input
  EXPECT_TRUE(alg.setParamValue(QStringLiteral("barNum"), 5));
  EXPECT_EQ(alg.getParamValue(QStringLiteral("barNum"), 0), QVariant(5));
  // Clearing removes the configured value and leaves the declaration, so the next read falls back
  // to the default of 0 and not to an invalid value.
  alg.clearParamValue(QStringLiteral("barNum"));
  EXPECT_EQ(alg.getParamValue(QStringLiteral("barNum"), 0), QVariant(0));
  // Five reads have been made so far: barNum, center, nothing, barNum, barNum. Reads of undeclared
  // keys count too, hence "nothing" at index 2, while setParamValue and clearParamValue leave no
  // entry.
  ASSERT_EQ(alg.requests().size(), 5u);
  EXPECT_EQ(alg.requests()[2].key, QStringLiteral("nothing"));
  EXPECT_EQ(alg.requests()[1].typeId, 6);

  alg.setResult(QStringLiteral("score"), 0.5);
  alg.setResult(QStringLiteral("centerPoint"), QPointF(1, 2));  // undeclared keys are kept
  alg.setResult(QStringLiteral("score"), 0.75);
  // The key list is a log in call order with repeats, whereas result() answers with the latest
  // value: score was set to 0.5 and then 0.75, so it appears twice here and reads as 0.75 below.
  EXPECT_EQ(alg.resultKeys(),
            (QStringList{QStringLiteral("score"), QStringLiteral("centerPoint"), QStringLiteral("score")}));
  EXPECT_EQ(alg.result(QStringLiteral("score")), QVariant(0.75));
  // Forgets what a run produced, its results and requests, but keeps the declarations, so the same
  // host can serve another run without declaring its eight inputs again.
  alg.clearRun();
  EXPECT_TRUE(alg.results().isEmpty());
  EXPECT_TRUE(alg.requests().empty());
  EXPECT_EQ(alg.inputs().size(), 8u);

  RecordingTask task;
  // Two calls must give the same record; a task that made a new one for each call would fail here.
  EXPECT_EQ(task.getTaskRecord(), task.getTaskRecord());
  task.setVariable(QStringLiteral("station"), 2);
  EXPECT_EQ(task.getTaskVariable(QStringLiteral("station")).toInt(), 2);
  // A variable that was not set gives an invalid QVariant, and the request is still logged, so the
  // list checked next holds both names in the order asked.
  EXPECT_FALSE(task.getTaskVariable(QStringLiteral("fileName")).isValid());
  EXPECT_EQ(task.variableRequests(), (QStringList{QStringLiteral("station"), QStringLiteral("fileName")}));
}

// Shared ground for the file tests. GoogleTest builds a new fixture for each test, so each one
// starts with an empty temporary folder, removed again with the fixture, and a host without
// configured values.
class TaskFiles : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test writes its files when
  // the folder could not be created.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    declareSample(alg_);
  }
  QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }
  // Wraps the text in brackets and takes element 0, so that a bare scalar such as 5 or true can be
  // parsed as part of an array document. Text that is not valid JSON gives an empty array, and
  // at(0) then returns an undefined value instead of failing.
  QJsonValue json(const char* text) const {
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
  }
  QTemporaryDir dir_;
  RecordingAlgorithm alg_;
};

TEST_F(TaskFiles, ValuesFollowTheDeclaredType) {
  // cv::Mat takes rows first and cv::Size takes width first, so this 5 by 7 image is expected
  // below as the size {7, 5}.
  cv::Mat grey(5, 7, CV_8UC1, cv::Scalar(3));
  ASSERT_TRUE(cv::imwrite(path("grey.png").toStdString(), grey));
  cv::Mat bgra(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  ASSERT_TRUE(cv::imwrite(path("bgra.png").toStdString(), bgra));
  cv::Mat weights(3, 3, CV_32FC1);
  // Fills the matrix row by row: i = 5 goes to row 1, column 2 with 1.25. Multiples of a quarter
  // are exact in binary, so they can survive the trip through a text file and be compared with a
  // tolerance of zero.
  for (int i = 0; i < 9; ++i) weights.at<float>(i / 3, i % 3) = 0.25f * i;
  {
    // The inner block matters: the destructor of FileStorage finishes and closes the file, which
    // has to happen before convertParamValue reads it.
    cv::FileStorage fs(path("w.yml").toStdString(), cv::FileStorage::WRITE);
    fs << "mat" << weights;
  }
  {
    cv::FileStorage fs(path("first.xml").toStdString(), cv::FileStorage::WRITE);
    // Stored under "weights" and not "mat", so the reader has to find a matrix whatever name its
    // node has.
    fs << "weights" << weights;
  }

  struct Case {
    const char* name;
    int type;
    const char* value;
  };
  const Case good[] = {
      {"integer", ZQ_TYPE_INT, "5"},        {"double", ZQ_TYPE_DOUBLE, "85.5"},
      {"point", ZQ_TYPE_POINTF, "[812.5, 604]"}, {"region", ZQ_TYPE_ROI, R"({"x":400,"y":300,"w":-200,"h":100})"},
      {"string", ZQ_TYPE_STRING, R"("abc")"}, {"bool", ZQ_TYPE_BOOLEAN, "true"},
  };
  // One plain value for each supported type except the matrix, which needs files. Only acceptance
  // is checked here; the resulting values and their types follow below.
  for (const Case& c : good) {
    SCOPED_TRACE(c.name);
    QVariant v;
    QString err;
    EXPECT_TRUE(convertParamValue(json(c.value), c.type, dir_.path(), &v, &err)) << err.toStdString();
  }
  QVariant v;
  QString err;
  ASSERT_TRUE(convertParamValue(json("[812.5, 604]"), ZQ_TYPE_POINTF, QString(), &v, &err));
  EXPECT_EQ(v.toPointF(), QPointF(812.5, 604));
  ASSERT_TRUE(convertParamValue(json("5"), ZQ_TYPE_INT, QString(), &v, &err));
  // JSON has a single number type, so the declaration decides the type of the QVariant: 5 becomes
  // an Int for an INT parameter, and 90 becomes a Double for a DOUBLE one although it is written
  // without a fraction.
  EXPECT_EQ(v.userType(), QMetaType::Int);
  ASSERT_TRUE(convertParamValue(json("90"), ZQ_TYPE_DOUBLE, QString(), &v, &err));
  EXPECT_EQ(v.userType(), QMetaType::Double);

  // Regions: the short form is one shape (centre x, y, width, height); the
  // full form is kept as written.
  ASSERT_TRUE(convertParamValue(json(R"({"x":400,"y":300,"w":-200,"h":100})"), ZQ_TYPE_ROI,
                                QString(), &v, &err));
  // The short form must arrive in the same structure as the full form: one group holding one
  // shape. The sizes are asserted first because the next check indexes into both lists.
  ZQ_DETECTOR_ROI_DATA r = qvariant_cast<ZQ_DETECTOR_ROI_DATA>(v);
  ASSERT_EQ(r.shapeGroups.size(), 1);
  ASSERT_EQ(r.shapeGroups[0].size(), 1);
  // The negative width is passed on as given: it is neither refused nor turned into a positive one
  // with a moved centre.
  EXPECT_EQ(r.shapeGroups[0][0].values, (QList<float>{400, 300, -200, 100}));
  ASSERT_TRUE(convertParamValue(
      json(R"({"shapeGroups":[[{"kind":3,"values":[1,2,3]}],[]]})"), ZQ_TYPE_ROI, QString(), &v, &err));
  r = qvariant_cast<ZQ_DETECTOR_ROI_DATA>(v);
  // The empty second group has to survive as a group of its own, so the position of a group in the
  // file is its index in shapeGroups.
  ASSERT_EQ(r.shapeGroups.size(), 2);
  EXPECT_EQ(r.shapeGroups[0][0].kind, 3);
  EXPECT_EQ(r.shapeGroups[0][0].values, (QList<float>{1, 2, 3}));
  EXPECT_TRUE(r.shapeGroups[1].isEmpty());

  // Matrices: images unchanged, storage files as float matrices.
  struct MatCase {
    const char* file;
    int type;
    cv::Size size;
  };
  const MatCase mats[] = {{"grey.png", CV_8UC1, {7, 5}},
                          {"bgra.png", CV_8UC4, {4, 4}},
                          {"w.yml", CV_32FC1, {3, 3}},
                          {"first.xml", CV_32FC1, {3, 3}}};
  // The bare file names are resolved against the folder passed as the third argument. The channel
  // count must be kept as well: a reader that dropped the alpha of bgra.png would give CV_8UC3 and
  // fail.
  for (const MatCase& m : mats) {
    SCOPED_TRACE(m.file);
    // ASSERT rather than EXPECT, because v is shared by the loop: after a failed conversion it
    // would still hold the matrix of the previous file.
    ASSERT_TRUE(convertParamValue(QJsonValue(QString::fromLatin1(m.file)), ZQ_TYPE_MAT, dir_.path(),
                                  &v, &err))
        << err.toStdString();
    const cv::Mat mat = qvariant_cast<cv::Mat>(v);
    EXPECT_EQ(mat.type(), m.type);
    EXPECT_EQ(mat.size(), m.size);
  }
  ASSERT_TRUE(convertParamValue(QJsonValue(QStringLiteral("w.yml")), ZQ_TYPE_MAT, dir_.path(), &v, &err));
  // The largest absolute difference of any element must be exactly 0, so the values and not just
  // type and size are compared.
  EXPECT_EQ(cv::norm(qvariant_cast<cv::Mat>(v), weights, cv::NORM_INF), 0.0);
}

TEST_F(TaskFiles, WrongKindsAndBadFilesAreRefusedWithAReason) {
  // Three files that exist but give no matrix, each for a different reason: broken YAML, valid
  // YAML holding only a number, and a PNG that ends early.
  ASSERT_TRUE(hosttest::writeFile(path("garbage.yml"), "%YAML:1.0\nmat: !!opencv-matrix\n  rows: [[[\n"));
  ASSERT_TRUE(hosttest::writeFile(path("nomat.yml"), "%YAML:1.0\ncount: 3\n"));
  // Exactly 16 bytes: the 8-byte PNG signature, a 4-byte chunk length and the chunk name IHDR,
  // with nothing after it. The length is passed explicitly because the data contains NUL bytes, at
  // which a QByteArray made from a plain C string would end.
  ASSERT_TRUE(hosttest::writeFile(path("cut.png"), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
  // The reason is a part of the expected message, not the whole of it, so wording around it may
  // change as long as this piece stays.
  struct Case {
    const char* name;
    int type;
    QJsonValue value;
    const char* reason;
  };
  const Case cases[] = {
      {"string for int", ZQ_TYPE_INT, json(R"("five")"), "expected an integer, got a string"},
      {"fraction for int", ZQ_TYPE_INT, json("2.5"), "expected an integer, got 2.5"},
      {"int out of range", ZQ_TYPE_INT, json("4294967296"), "expected an integer"},
      {"bool for double", ZQ_TYPE_DOUBLE, json("true"), "expected a number, got a boolean"},
      {"one coordinate", ZQ_TYPE_POINTF, json("[1]"), "expected a point [x, y]"},
      {"text coordinate", ZQ_TYPE_POINTF, json(R"([1, "2"])"), "expected a point [x, y]"},
      {"region missing h", ZQ_TYPE_ROI, json(R"({"x":1,"y":2,"w":3})"), "\"h\" must be a number"},
      {"region extra key", ZQ_TYPE_ROI, json(R"({"x":1,"y":2,"w":3,"h":4,"z":5})"), "no other key"},
      {"region groups not lists", ZQ_TYPE_ROI, json(R"({"shapeGroups":[1]})"), "must be an array"},
      {"region text value", ZQ_TYPE_ROI, json(R"({"shapeGroups":[[{"values":["a"]}]]})"),
       "expected numbers"},
      {"number for matrix", ZQ_TYPE_MAT, json("3"), "expected the path"},
      {"missing matrix file", ZQ_TYPE_MAT, json(R"("absent.png")"), "absent.png: no such image file"},
      {"malformed storage", ZQ_TYPE_MAT, json(R"("garbage.yml")"), "garbage.yml: cannot"},
      {"storage without matrix", ZQ_TYPE_MAT, json(R"("nomat.yml")"), "nomat.yml: holds no matrix"},
      {"truncated image", ZQ_TYPE_MAT, json(R"("cut.png")"), "cut.png: cannot read image"},
      {"unsupported type", ZQ_TYPE_POLYGON, json("[]"), "values of type POLYGON cannot be given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value: a refused conversion must leave the caller's QVariant alone, so 42 has to be
    // there still after the call.
    QVariant v(42);
    QString err;
    EXPECT_FALSE(convertParamValue(c.value, c.type, dir_.path(), &v, &err));
    EXPECT_TRUE(err.contains(QString::fromLatin1(c.reason))) << err.toStdString();
    EXPECT_EQ(v, QVariant(42));  // untouched
  }
}

TEST_F(TaskFiles, DocumentStructureAndParameterKeys) {
  // A complete task file that is valid throughout. Its image and folderBase are relative paths,
  // which lets the checks below show that both are resolved against the folder of the task file.
  ASSERT_TRUE(hosttest::writeFile(path("task.json"), R"({
    "modelName": "HUB12##b", "image": "sub/image.png",
    "variables": {"station": 2, "wf_batch_test": true, "folderBase": "logs", "ratio": 0.5},
    "taskData": {"model_cali": false, "keep": "me"},
    "params": {"barNum": 5, "center": [812, 604]}})"));
  TaskDefinition taskDef;
  QString err;
  ASSERT_TRUE(readTaskFile(path("task.json"), &taskDef, &err)) << err.toStdString();
  EXPECT_EQ(taskDef.modelName, QStringLiteral("HUB12##b"));
  EXPECT_EQ(QDir::cleanPath(taskDef.imagePath), QDir::cleanPath(path("sub/image.png")));
  // The integer type is checked apart from the value, since toInt() would also give 2 for a
  // variable stored as a double.
  EXPECT_EQ(taskDef.variables.value(QStringLiteral("station")).userType(), QMetaType::Int);
  EXPECT_EQ(taskDef.variables.value(QStringLiteral("station")).toInt(), 2);
  EXPECT_TRUE(taskDef.variables.value(QStringLiteral("wf_batch_test")).toBool());
  EXPECT_EQ(taskDef.variables.value(QStringLiteral("ratio")).toDouble(), 0.5);
  // folderBase is a path like the others: relative to the task file.
  EXPECT_EQ(QDir::cleanPath(taskDef.variables.value(QStringLiteral("folderBase")).toString()),
            QDir::cleanPath(path("logs")));
  EXPECT_EQ(taskDef.taskData.value(QStringLiteral("keep")).toString(), QStringLiteral("me"));

  // Reading and applying are two steps: readTaskFile checks the document without knowing the host,
  // and applyTaskParams then converts each parameter by the type that the host declares for its
  // key.
  ASSERT_TRUE(applyTaskParams(taskDef, alg_, &err)) << err.toStdString();
  EXPECT_EQ(alg_.getParamValue(QStringLiteral("barNum"), 0), QVariant(5));
  EXPECT_EQ(alg_.getParamValue(QStringLiteral("center"), 6).toPointF(), QPointF(812, 604));
  EXPECT_EQ(alg_.getParamValue(QStringLiteral("scoreTh"), 3), QVariant(90));  // absent: the default
  // paramValues() lists configured values only, so a declared input that the task file does not
  // mention must not show up in it.
  EXPECT_FALSE(alg_.paramValues().contains(QStringLiteral("weightMat")));

  struct Bad {
    const char* name;
    const char* text;
    const char* reason;
  };
  const Bad bad[] = {
      {"not JSON", "{\"modelName\": ", "not valid JSON"},
      {"an array", "[1, 2]", "must hold one JSON object"},
      {"unknown top-level key", R"({"modelname": "x"})", "unknown key \"modelname\""},
      {"image not a string", R"({"image": 3})", "\"image\" must be a string, got a number"},
      {"params not an object", R"({"params": [1]})", "\"params\" must be an object"},
      {"params twice", R"({"params": {"barNum": 5}, "params": {}})", "duplicate key \"params\""},
      {"a key twice, once escaped", R"({"variables": {"station": 1, "st\u0061tion": 2}})",
       "duplicate key \"station\""},
      // An escape the reader refuses is named where it stands, not read as
      // U+0000 (which made this a duplicate of the key after it).
      {"an invalid escape in a key", R"({"variables": {"\uZZZZ": 1, "\u0000": 2}})",
       "not valid JSON at offset 16: invalid escape \"\\uZZZZ\" (\\u takes four hex digits)"},
      {"an escape cut short", R"({"variables": {"a": "\u12", "b": 1}})", "invalid escape \"\\u12\""},
      {"an escape in hex with a prefix", R"({"variables": {"\u0x41": 1, "A": 2}})", "invalid escape \"\\u0x41\""},
      {"string for a boolean variable", R"({"variables": {"wf_batch_test": "no"}})",
       "variable \"wf_batch_test\" must be true or false, got a string"},
      {"number for a boolean variable", R"({"variables": {"wf_batch_test": 1}})",
       "must be true or false, got a number"},
      {"folderBase not a string", R"({"variables": {"folderBase": 3}})",
       "variable \"folderBase\" must be a string"},
      {"NUL in the model name", R"({"modelName": "HUB\u0000x"})", "\"modelName\" holds a control character"},
      {"line break in the image path", R"({"image": "a\nb.png"})", "\"image\" holds a control character"},
      {"tab in a nested variable", R"({"variables": {"extra": {"k": ["a\tb"]}}})",
       "variable \"extra\" holds a control character"},
      {"control character in a variable name", R"({"variables": {"a\u001fb": 1}})",
       "variable \"a\\u001fb\" holds a control character"},
      // null is no value: it would reach the plug-in as 0, false or "".
      {"null station", R"({"variables": {"station": null}})", "variable \"station\" holds null"},
      {"null inside a variable", R"({"variables": {"extra": {"k": [1, null]}}})",
       "variable \"extra\" holds null"},
      {"null in the task data", R"({"taskData": {"model_cali": null}})", "\"taskData\" holds null"},
      {"station not a whole number", R"({"variables": {"station": 2.5}})",
       "variable \"station\" must be an integer, got 2.5"},
      {"station a string", R"({"variables": {"station": "2"}})",
       "variable \"station\" must be an integer, got a string"},
      {"fileName not a string", R"({"variables": {"fileName": 7}})",
       "variable \"fileName\" must be a string, got a number"},
  };
  // Each text overwrites the same file. The message has to start with the file's path, so a user
  // can tell which file was refused, and to contain the reason of the case.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(hosttest::writeFile(path("bad.json"), b.text));
    EXPECT_FALSE(readTaskFile(path("bad.json"), &taskDef, &err));
    EXPECT_TRUE(err.startsWith(path("bad.json"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromLatin1(b.reason))) << err.toStdString();
  }
  // Nested past the JSON reader's limit, with a repeated key inside: the
  // reader refuses the nesting.
  const std::string deep = "{\"taskData\": " + std::string(2000, '[') + "{\"k\": 1, \"k\": 2}" +
                           std::string(2000, ']') + "}";
  // Qt's JSON parser stops at 1024 levels and this text opens 2000 arrays. The search for repeated
  // keys must cope with that depth too, and the message has to name the nesting, not the repeated
  // "k" at the bottom.
  ASSERT_TRUE(hosttest::writeFile(path("deep.json"), deep.c_str()));
  EXPECT_FALSE(readTaskFile(path("deep.json"), &taskDef, &err));
  EXPECT_TRUE(err.contains(QStringLiteral("too deeply nested"))) << err.toStdString();
  EXPECT_FALSE(readTaskFile(path("absent.json"), &taskDef, &err));
  EXPECT_TRUE(err.contains(QStringLiteral("cannot open task file"))) << err.toStdString();
  // A folder and a device are refused by their kind, before their content matters. /dev/zero never
  // ends, so an attempt to read all of it would not return.
  for (const QString& special : {dir_.path(), QStringLiteral("/dev/zero")}) {
    EXPECT_FALSE(readTaskFile(special, &taskDef, &err));
    EXPECT_TRUE(err.contains(QStringLiteral("not a regular file"))) << err.toStdString();
  }

  // Parameters: unknown keys and wrong kinds name the file and the key.
  struct BadParam {
    const char* params;
    const char* reason;
  };
  // "bogus" is not declared at all and "angle" is declared as an output only; both give the same
  // "unknown parameter" message. The others name the key and its declared type before the reason.
  const BadParam badParams[] = {
      {R"({"bogus": 1})", "unknown parameter \"bogus\""},
      {R"({"angle": 1})", "unknown parameter \"angle\""},
      {R"({"barNum": "five"})", "parameter \"barNum\" (INT): expected an integer, got a string"},
      // null is refused like any value of the wrong kind, whatever the type.
      {R"({"scoreTh": null})", "parameter \"scoreTh\" (DOUBLE): expected a number, got null"},
      {R"({"barNum": null})", "parameter \"barNum\" (INT): expected an integer, got null"},
      {R"({"center": null})", "parameter \"center\" (POINTF): expected a point [x, y], got null"},
      {R"({"cirlceArea": null})", "parameter \"cirlceArea\" (ROI): expected a region"},
      {R"({"weightMat": null})", "parameter \"weightMat\" (MAT): expected the path of an image or matrix file, got null"},
  };
  // Reading must succeed for all of these, since a parameter's type is known only to the host; the
  // refusal comes from applyTaskParams. Its message still starts with the file's path, which it
  // can take only from the TaskDefinition.
  for (const BadParam& b : badParams) {
    SCOPED_TRACE(b.params);
    ASSERT_TRUE(hosttest::writeFile(path("p.json"), QByteArray("{\"params\": ") + b.params + "}"));
    ASSERT_TRUE(readTaskFile(path("p.json"), &taskDef, &err));
    EXPECT_FALSE(applyTaskParams(taskDef, alg_, &err));
    EXPECT_TRUE(err.startsWith(path("p.json"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromLatin1(b.reason))) << err.toStdString();
  }
}

// A task file saved as UTF-16 or UTF-32 (an editor's "Unicode") is named as
// such, with or without its byte-order mark; its NUL bytes were read as
// keys "" before.
TEST_F(TaskFiles, ATaskFileThatIsNotUtf8IsNamedAsSuch) {
  // Holds one character outside ASCII, the é, which takes two bytes in UTF-8. The text has 74
  // characters and so 75 bytes, which is why the NUL byte appended in the last case stands at
  // offset 75. Changing this text changes that number.
  const QString text = QStringLiteral("{\"modelName\": \"HUB12##b\", \"taskData\": {\"k\": \"\u00e9\"}, "
                                      "\"params\": {\"barNum\": 5}}");
  // The text's code units, each written in `width` bytes, most significant
  // first or last.
  auto encode = [&](int width, bool bigEndian, bool mark) {
    QByteArray out;
    // Works on whole code points. No character here lies above U+FFFF, so a width of 2 gives
    // correct UTF-16 without surrogate pairs; a character beyond that would be cut.
    const QVector<uint> units = (mark ? QStringLiteral("\ufeff") + text : text).toUcs4();
    // Writes each code point byte by byte. With width 2, U+00E9 becomes 00 E9 in big-endian order
    // and E9 00 in little-endian order. The mark U+FEFF becomes FF FE in UTF-16LE and FF FE 00 00
    // in UTF-32LE, so the longer mark begins with the shorter one and the reader has to tell them
    // apart.
    for (uint u : units)
      for (int k = 0; k < width; ++k) out += static_cast<char>(u >> (8 * (bigEndian ? width - 1 - k : k)));
    return out;
  };
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"UTF-16LE with its mark", encode(2, false, true), "(UTF-16LE, by its byte-order mark)"},
      {"UTF-16BE with its mark", encode(2, true, true), "(UTF-16BE, by its byte-order mark)"},
      {"UTF-16LE without a mark", encode(2, false, false), "(UTF-16LE, by its NUL bytes)"},
      {"UTF-16BE without a mark", encode(2, true, false), "(UTF-16BE, by its NUL bytes)"},
      {"UTF-32LE with its mark", encode(4, false, true), "(UTF-32LE, by its byte-order mark)"},
      {"UTF-32BE with its mark", encode(4, true, true), "(UTF-32BE, by its byte-order mark)"},
      {"UTF-32LE without a mark", encode(4, false, false), "(UTF-32LE, by its NUL bytes)"},
      {"UTF-32BE without a mark", encode(4, true, false), "(UTF-32BE, by its NUL bytes)"},
      {"a NUL byte after the object", text.toUtf8() + QByteArray(1, '\0'), "(a NUL byte at offset 75)"},
  };
  TaskDefinition taskDef;
  QString err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hosttest::writeFile(path("wide.json"), c.bytes));
    EXPECT_FALSE(readTaskFile(path("wide.json"), &taskDef, &err));
    // The whole message is compared here, not a part of it, so any change of its wording has to be
    // made in this test as well.
    EXPECT_EQ(err, path("wide.json") + QStringLiteral(": not UTF-8 text ") + QString::fromLatin1(c.reason) +
                       QStringLiteral("; a task file is JSON in UTF-8"));
  }
  // The same text in UTF-8 is read.
  ASSERT_TRUE(hosttest::writeFile(path("utf8.json"), text.toUtf8()));
  // Shows that the refusals above come from the encoding and not from the content, and that the
  // two UTF-8 bytes of é are read back as the single character U+00E9.
  ASSERT_TRUE(readTaskFile(path("utf8.json"), &taskDef, &err)) << err.toStdString();
  EXPECT_EQ(taskDef.taskData.value(QStringLiteral("k")).toString(), QString(QChar(0xe9)));
}

// Keys whose bytes are not UTF-8 are named as such: the reader reads every
// such byte as U+FFFD, so two different keys would be called the same.
TEST_F(TaskFiles, KeysThatAreNotUtf8AreNamedAsSuch) {
  // The message follows the file's path directly, hence the leading colon. It shows a byte that is
  // not UTF-8 as \x and two hex digits and leaves the rest of the key readable.
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* message;
  };
  // 0xff and 0xfe cannot occur in UTF-8 at all, while 0xc3 and 0xe9 start longer sequences that
  // the "(" and the "g" after them do not continue. In the first case the first key must be named;
  // a "duplicate key" message would be wrong, as the two keys differ.
  const Case cases[] = {
      {"two different keys", QByteArray("{\"variables\": {\"a\xff\": 1, \"a\xfe\": 2}}"),
       ": key \"a\\xff\" is not UTF-8"},
      {"one key", QByteArray("{\"taskData\": {\"\xc3(x\": 1}}"), ": key \"\\xc3(x\" is not UTF-8"},
      {"a top-level key", QByteArray("{\"im\xe9ge\": \"a.png\"}"), ": key \"im\\xe9ge\" is not UTF-8"},
  };
  TaskDefinition taskDef;
  QString err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hosttest::writeFile(path("keys.json"), c.bytes));
    EXPECT_FALSE(readTaskFile(path("keys.json"), &taskDef, &err));
    EXPECT_EQ(err, path("keys.json") + QString::fromLatin1(c.message));
  }
  // Escaped, the same characters are UTF-8 and keys like any other.
  ASSERT_TRUE(hosttest::writeFile(path("keys.json"), QByteArray("{\"taskData\": {\"a\\u00ff\": 1, \"a\\u00fe\": 2}}")));
  // U+00FF and U+00FE are two different characters, so neither the encoding check nor the check
  // for repeated keys may object.
  EXPECT_TRUE(readTaskFile(path("keys.json"), &taskDef, &err)) << err.toStdString();
}

TEST_F(TaskFiles, CommandLineSettingsReadJsonOrText) {
  QString err;
  // The part after the equals sign is read as JSON where it is JSON: 85.5 gives a number and [1,2]
  // a point, through the same conversion by declared type that a task file uses.
  EXPECT_TRUE(applyParamSetting(QStringLiteral("scoreTh=85.5"), alg_, &err));
  EXPECT_EQ(alg_.getParamValue(QStringLiteral("scoreTh"), 3), QVariant(85.5));
  EXPECT_TRUE(applyParamSetting(QStringLiteral("center=[1,2]"), alg_, &err));
  EXPECT_EQ(alg_.getParamValue(QStringLiteral("center"), 6).toPointF(), QPointF(1, 2));
  // The setting is split at its first equals sign, so the value is "a=b". That is not JSON and is
  // therefore taken as plain text.
  EXPECT_TRUE(applyParamSetting(QStringLiteral("name=a=b"), alg_, &err));
  EXPECT_EQ(alg_.getParamValue(QStringLiteral("name"), 2).toString(), QStringLiteral("a=b"));
  // A repeated key is refused before the JSON reader drops (and leaks) the
  // first value.
  const char* bad[] = {"scoreTh", "=5", "scoreTh=abc", "bogus=1", "barNum=1.5", "scoreTh=null",
                       R"(cirlceArea={"x": "a", "x": "b"})"};
  // In order: no equals sign, no key, text for a number, an undeclared key, a fraction for an
  // integer, null, and a repeated key inside a region. Each message starts with "--set ", which
  // tells the user that the fault is on the command line and not in the task file.
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(applyParamSetting(QString::fromLatin1(b), alg_, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("--set "))) << err.toStdString();
  }
}

// Numbers the run can give no meaning are refused when the task is read,
// naming the key and the accepted range; every number with a meaning is
// kept as given, the bounds of each range among them.
TEST(TaskParams, NumbersWithoutMeaningToTheRunAreRefused) {
  // Uses a host of its own with just the numeric parameters below. The ranges depend on the key
  // and not on the type alone: barNum may not be negative, while withinOffset, also an INT, may.
  RecordingAlgorithm alg;
  const std::pair<const char*, int> declared[] = {
      {"centerOffset", ZQ_TYPE_INT}, {"backgroundThresh", ZQ_TYPE_INT}, {"scoreTh", ZQ_TYPE_DOUBLE},
      {"wheelType", ZQ_TYPE_INT},    {"flagCircle", ZQ_TYPE_INT},       {"centerAlg", ZQ_TYPE_INT},
      {"cMatchScore", ZQ_TYPE_DOUBLE}, {"barScore", ZQ_TYPE_INT},       {"withinOffset", ZQ_TYPE_INT},
      {"barNum", ZQ_TYPE_INT},       {"valveOffset", ZQ_TYPE_INT},      {"startOffset", ZQ_TYPE_INT},
      {"valveWidth", ZQ_TYPE_DOUBLE}, {"valveDis", ZQ_TYPE_DOUBLE},     {"startDis", ZQ_TYPE_DOUBLE}};
  for (const auto& d : declared) alg.addInputParam(decl(d.first, d.second, 0), true);

  struct Refused {
    const char* key;
    double value;
    const char* accepted;
  };
  const Refused refused[] = {
      {"centerOffset", -1, "0 or more pixels"},
      {"backgroundThresh", -1, "0 to 254"},
      {"backgroundThresh", 255, "0 to 254"},
      {"scoreTh", -5, "0 to 100 percent"},
      {"scoreTh", 500, "0 to 100 percent"},
      {"scoreTh", 100.5, "0 to 100 percent"},
      {"flagCircle", 2, "0 or 1"},
      {"flagCircle", -1, "0 or 1"},
      {"barScore", 101, "at most 100 percent"},
      {"barNum", -1, "0 or more spokes"},
      {"valveWidth", -0.5, "0 or more pixels"},
      {"valveDis", -5, "0 or more pixels"},
  };
  // Built by hand, without a file: path serves here as the prefix expected in the messages, and
  // params is replaced as a whole for each case, so one key is tested at a time.
  TaskDefinition task;
  task.path = QStringLiteral("t.json");
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.key) + " " + std::to_string(r.value));
    task.params = QJsonObject{{QLatin1String(r.key), r.value}};
    QString err;
    EXPECT_FALSE(applyTaskParams(task, alg, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("t.json: parameter \"%1\" (").arg(QLatin1String(r.key)))) << err.toStdString();
    // The message repeats the refused number as QString::number prints it, for example "100.5 is
    // outside the accepted range: 0 to 100 percent".
    EXPECT_TRUE(err.contains(QStringLiteral("%1 is outside the accepted range: %2")
                                 .arg(QString::number(r.value), QLatin1String(r.accepted))))
        << err.toStdString();
    // The command line must apply the same ranges as the task file, so each number is tried again
    // as a setting such as scoreTh=100.5.
    EXPECT_FALSE(applyParamSetting(QStringLiteral("%1=%2").arg(QLatin1String(r.key)).arg(r.value), alg, &err));
    EXPECT_TRUE(err.contains(QLatin1String(r.accepted))) << err.toStdString();
  }
  // The open ends lie at 1e308: a number past one is refused naming it.
  for (const Refused& r : {Refused{"valveWidth", DBL_MAX, "0 or more pixels (the largest accepted is 1e+308)"},
                           Refused{"valveDis", DBL_MAX, "0 or more pixels (the largest accepted is 1e+308)"}}) {
    // DBL_MAX is about 1.8e308, a finite number just above the end of the range at 1e308. Since "0
    // or more pixels" alone would not explain the refusal, the message has to end with the largest
    // accepted value.
    task.params = QJsonObject{{QLatin1String(r.key), r.value}};
    QString err;
    EXPECT_FALSE(applyTaskParams(task, alg, &err));
    EXPECT_TRUE(err.endsWith(QStringLiteral("outside the accepted range: ") + QLatin1String(r.accepted)))
        << err.toStdString();
  }

  // Kept: the bounds, and values the run gives a meaning (wheelType other
  // than 0 and 1 finds the centre as on motorcycle hubs and searches the
  // valve as on car hubs; centerAlg other than 0 searches the centre; the
  // offsets wrap around a turn; barScore below 50 counts as 50; startDis is
  // not read; cMatchScore compares with scores of any weights).
  const std::pair<const char*, double> kept[] = {
      {"centerOffset", 0},     {"centerOffset", 100000}, {"backgroundThresh", 0}, {"backgroundThresh", 254},
      {"scoreTh", 0},          {"scoreTh", 100},         {"scoreTh", 85.5},       {"flagCircle", 0},
      {"flagCircle", 1},       {"barScore", 100},        {"barScore", -10},       {"barNum", 0},
      {"barNum", 400},         {"valveWidth", 0},        {"valveWidth", 2000},    {"valveDis", 0},
      {"wheelType", 7},        {"wheelType", -1},        {"centerAlg", -1},       {"centerAlg", 2},
      {"withinOffset", -400},  {"withinOffset", 100000}, {"valveOffset", -5},     {"valveOffset", 5000},
      {"startOffset", -2147483648.0}, {"startDis", -3},  {"cMatchScore", -1},     {"cMatchScore", 0},
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(std::string(k.first) + " " + std::to_string(k.second));
    task.params = QJsonObject{{QLatin1String(k.first), k.second}};
    QString err;
    EXPECT_TRUE(applyTaskParams(task, alg, &err)) << err.toStdString();
    // Reads the value back to show that it was neither clamped nor rounded: barScore -10 stays -10
    // here, although the run counts it as 50. The startOffset of -2147483648 is the smallest
    // 32-bit int, so it also checks the end of the INT conversion.
    EXPECT_EQ(alg.getParamValue(QLatin1String(k.first), ZQ_TYPE_DOUBLE).toDouble(), k.second);
  }
}

// The templates and the background must be images the plug-in can turn into
// grey (else the run takes them as missing and inspects nothing, error 0);
// the model check's base and weight images may be of any depth.
TEST_F(TaskFiles, TemplatesMustBeEightBitImagesWeightsMayBeFloat) {
  // All of these have the type MAT, as does weightMat from the fixture, so the stricter rule for
  // templates and the background can follow only from the key.
  for (const char* key : {"centerRoi", "valveTemplate", "barTemplate", "background", "baseImage"})
    alg_.addInputParam(decl(key, ZQ_TYPE_MAT), true);
  struct File {
    const char* name;
    cv::Mat image;
  };
  // PNG holds the 8-bit and 16-bit images, while the float ones need TIFF or a storage file. The
  // two-channel matrix goes into a storage file to test a channel count outside 1, 3 and 4 with an
  // otherwise accepted depth.
  const File files[] = {
      {"grey.png", cv::Mat(4, 4, CV_8UC1, cv::Scalar(9))},
      {"colour.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3))},
      {"alpha.png", cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4))},
      {"deep.png", cv::Mat(4, 4, CV_16UC1, cv::Scalar(4000))},
      {"float.tiff", cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5))},
      {"float.yml", cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5))},
      {"two.yml", cv::Mat(4, 4, CV_8UC2, cv::Scalar(1, 2))},
  };
  for (const File& f : files) {
    const std::string p = path(f.name).toStdString();
    if (QString::fromLatin1(f.name).endsWith(QLatin1String(".yml"))) {
      // fs must go out of scope before the cases run, since its destructor is what completes the
      // file.
      cv::FileStorage fs(p, cv::FileStorage::WRITE);
      fs << "mat" << f.image;
    } else {
      ASSERT_TRUE(cv::imwrite(p, f.image)) << f.name;
    }
  }
  struct Case {
    const char* key;
    const char* file;
    const char* refusal;  // "" when taken
  };
  const char* const unsupported = "unsupported image type";
  const Case cases[] = {
      {"centerRoi", "grey.png", ""},
      {"valveTemplate", "colour.png", ""},
      {"barTemplate", "alpha.png", ""},
      {"centerRoi", "deep.png", "deep.png: unsupported image type (16-bit, 1 channels; expected 8-bit with 1, 3 or 4 channels)"},
      {"valveTemplate", "float.tiff", "float.tiff: unsupported image type (32-bit float, 1 channels;"},
      {"barTemplate", "float.yml", unsupported},
      {"background", "deep.png", unsupported},
      {"background", "two.yml", "two.yml: unsupported image type (8-bit, 2 channels;"},
      {"weightMat", "float.yml", ""},
      {"weightMat", "deep.png", ""},
      {"baseImage", "float.tiff", ""},
      {"baseImage", "grey.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.file);
    const QString key = QString::fromLatin1(c.key);
    // centerRoi, valveTemplate and others come up more than once. Without clearing, a value
    // accepted in an earlier case would still be in paramValues() and the check that a refusal
    // sets nothing would fail.
    alg_.clearParamValue(key);
    ASSERT_TRUE(hosttest::writeFile(path("t.json"), QByteArray("{\"params\": {\"") + c.key + "\": \"" + c.file +
                                                         "\"}}"));
    TaskDefinition taskDef;
    QString err;
    // Reading succeeds even for the images refused later: at this point the file name is just a
    // string, and the image is opened and judged when the parameters are applied.
    ASSERT_TRUE(readTaskFile(path("t.json"), &taskDef, &err)) << err.toStdString();
    const bool taken = *c.refusal == '\0';
    EXPECT_EQ(applyTaskParams(taskDef, alg_, &err), taken) << err.toStdString();
    EXPECT_EQ(alg_.paramValues().contains(key), taken);  // a refusal sets nothing
    if (taken) continue;
    EXPECT_TRUE(err.startsWith(path("t.json") + QStringLiteral(": parameter \"%1\" (MAT): ").arg(key)))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromLatin1(c.refusal))) << err.toStdString();
    // The same refusal for a command-line setting.
    EXPECT_FALSE(applyParamSetting(QStringLiteral("%1=%2").arg(key, path(c.file)), alg_, &err));
    EXPECT_TRUE(err.contains(QLatin1String(unsupported))) << err.toStdString();
  }
}

TEST(TaskFileJson, DuplicateKeysAreFoundPerObject) {
  struct Case {
    const char* text;
    bool duplicate;
    const char* key;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": 2})", false, ""},
      {R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})", false, ""},  // same key, other objects
      {R"({"a": "a", "b": ["a", "a"]})", false, ""},                   // values are not keys
      {R"({"a": 1, "b": {"c": 1}, "a": 2})", true, "a"},
      {R"({"x": [{"k": 1, "k": 2}]})", true, "k"},
      {R"({"q\"": 1, "q\u0022": 2})", true, "q\""},                    // escapes decoded
      {R"({"": 1, "": 2})", true, ""},
      {R"({"\u00e9": 1, "é": 2})", true, "é"},                         // an escape is its character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QString key = QStringLiteral("untouched");
    EXPECT_EQ(findDuplicateJsonKey(QByteArray(c.text), &key), c.duplicate);
    // The return value gives the answer; the key is compared only when a duplicate was found, and
    // the cases without one do not check what was left in it.
    if (c.duplicate) {
      EXPECT_EQ(key, QString::fromUtf8(c.key));
    }
  }
}

// Images and storage matrices are refused above the pixel limit, and a
// storage matrix whose declaration disagrees with its data before it is read.
TEST_F(TaskFiles, PixelLimitAndMatrixDeclarations) {
  ASSERT_TRUE(cv::imwrite(path("grey.png").toStdString(), cv::Mat(5, 7, CV_8UC1, cv::Scalar(3))));
  {
    cv::FileStorage fs(path("w.yml").toStdString(), cv::FileStorage::WRITE);
    // 3 by 4 elements of two channels: 12 pixels but 24 values. The cases below accept it at a
    // limit of 12, so the limit counts pixels and not channel values.
    fs << "mat" << cv::Mat(3, 4, CV_32FC2, cv::Scalar(1, 2));
  }
  {
    cv::FileStorage fs(path("w.xml").toStdString(), cv::FileStorage::WRITE);
    fs << "mat" << cv::Mat(3, 4, CV_8UC1, cv::Scalar(1));
  }
  // The limit is global state that outlives this test, so it is saved here and put back after the
  // loop. The loop uses EXPECT and no ASSERT, because an early return would leave a tiny limit in
  // force for the tests that follow.
  const qint64 saved = maxImagePixels();
  EXPECT_EQ(saved, 100000000);
  struct Case {
    const char* file;
    qint64 limit;
    bool ok;
  };
  // Each file is tried at its exact pixel count and at one less: grey.png has 5 x 7 = 35 pixels,
  // so 35 is accepted and 34 is refused. The limit itself is therefore still allowed.
  const Case cases[] = {{"grey.png", 35, true}, {"grey.png", 34, false}, {"w.yml", 12, true},
                        {"w.yml", 11, false},  {"w.xml", 12, true},    {"w.xml", 11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.limit));
    setMaxImagePixels(c.limit);
    cv::Mat m;
    QString err;
    EXPECT_EQ(readMatrixFile(path(c.file), &m, &err), c.ok) << err.toStdString();
    // Checked in both directions: the message must name the limit when the file is refused and
    // must not appear when it is accepted.
    EXPECT_EQ(err.contains(QStringLiteral("above the limit of %1 pixels").arg(c.limit)), !c.ok)
        << err.toStdString();
  }
  setMaxImagePixels(saved);

  struct Bad {
    const char* body;
    const char* reason;
  };
  // The declared count is rows x cols x channels: 2 x 2 of "f" makes 4 values, and 2 x 2 of "2f"
  // makes 8. 40000 x 40000 is 1.6e9 pixels against the restored limit of 1e8, and it has to be
  // refused from the declaration alone, before memory for it is taken.
  const Bad bad[] = {
      {"rows: 2\n  cols: 2\n  dt: f\n  data: [ 1., 2., 3., 4., 5. ]", "declares 4 values but holds 5"},
      {"rows: 2\n  cols: 2\n  dt: \"2f\"\n  data: [ 1., 2., 3., 4. ]", "declares 8 values but holds 4"},
      {"rows: 40000\n  cols: 40000\n  dt: u\n  data: [ 1 ]", "40000 x 40000"},
      {"rows: -3\n  cols: 2\n  dt: u\n  data: [ 1 ]", "holds no matrix"},
      {"rows: 1.5e12\n  cols: 2\n  dt: u\n  data: [ 1 ]", "holds no matrix"},
      {"rows: 1\n  cols: 1\n  dt: q\n  data: [ 1 ]", "holds no matrix"},
      {"rows: 1\n  cols: 1\n  dt: ffu\n  data: [ 1 ]", "holds no matrix"},
      {"sizes: [ 100000, 100000, 100000 ]\n  dt: u\n  data: [ 1 ]", "100000 x 100000 x 100000"},
      // 2^32 + 1 each: the reader keeps an int, and would read a 1 x 1 matrix.
      {"rows: 4294967297\n  cols: 4294967297\n  dt: u\n  data: [ 1 ]",
       "declares rows of 4294967297, beyond what the reader holds"},
      {"sizes: [ 4294967297, 1 ]\n  dt: u\n  data: [ 1 ]", "declares sizes of 4294967297"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    // Puts each body under a "mat" node. The two spaces at the end of the prefix indent the first
    // line of the body, and the later lines carry their own two, so that all of them belong to the
    // matrix; other indentation would test broken YAML instead.
    ASSERT_TRUE(hosttest::writeFile(path("bad.yml"), QByteArray("%YAML:1.0\nmat: !!opencv-matrix\n  ") +
                                                          b.body + "\n"));
    cv::Mat m;
    QString err;
    EXPECT_FALSE(readMatrixFile(path("bad.yml"), &m, &err));
    EXPECT_TRUE(err.contains(QString::fromLatin1(b.reason))) << err.toStdString();
  }
}

}  // namespace


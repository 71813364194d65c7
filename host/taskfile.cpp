#include "mrcore.h"

#include "taskfile.h"

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointF>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "clinum.h"
#include "storagescan.h"

namespace {

// The text with its control characters written as \uXXXX, for messages.
QString printable(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (c.unicode() < 0x20)
      out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return out;
}

// Why a task file's bytes are not UTF-8 text where they hold NUL bytes (a
// JSON text in UTF-8 holds none): UTF-16 or UTF-32, told by a byte-order
// mark or, without one, by the zero bytes of its first characters (ASCII in
// any JSON text); empty when the text holds no NUL byte.
QString notUtf8Reason(const QByteArray& b) {
  auto starts = [&](const char* prefix, int n) { return b.startsWith(QByteArray::fromRawData(prefix, n)); };
  if (starts("\x00\x00\xfe\xff", 4)) return QStringLiteral("UTF-32BE, by its byte-order mark");
  if (starts("\xff\xfe\x00\x00", 4)) return QStringLiteral("UTF-32LE, by its byte-order mark");
  if (starts("\xfe\xff", 2)) return QStringLiteral("UTF-16BE, by its byte-order mark");
  if (starts("\xff\xfe", 2)) return QStringLiteral("UTF-16LE, by its byte-order mark");
  const int nul = b.indexOf('\0');
  if (nul < 0) return QString();
  auto zero = [&](int i) { return i < b.size() && b[i] == '\0'; };
  if (b.size() >= 4 && zero(0) && zero(1) && zero(2) && !zero(3)) return QStringLiteral("UTF-32BE, by its NUL bytes");
  if (b.size() >= 4 && !zero(0) && zero(1) && zero(2) && zero(3)) return QStringLiteral("UTF-32LE, by its NUL bytes");
  if (b.size() >= 2 && zero(0) && !zero(1)) return QStringLiteral("UTF-16BE, by its NUL bytes");
  if (b.size() >= 2 && !zero(0) && zero(1)) return QStringLiteral("UTF-16LE, by its NUL bytes");
  return QStringLiteral("a NUL byte at offset %1").arg(nul);
}

QString depthText(int depth) {
  switch (depth) {
    case CV_8U: return QStringLiteral("8-bit");
    case CV_8S: return QStringLiteral("8-bit signed");
    case CV_16U: return QStringLiteral("16-bit");
    case CV_16S: return QStringLiteral("16-bit signed");
    case CV_32S: return QStringLiteral("32-bit integer");
    case CV_32F: return QStringLiteral("32-bit float");
    case CV_64F: return QStringLiteral("64-bit float");
    default: return QStringLiteral("16-bit float");
  }
}

QString kindOf(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("an undefined value");
  }
}

QString resolvePath(const QString& baseDir, const QString& path) {
  if (path.isEmpty() || QDir::isAbsolutePath(path) || baseDir.isEmpty()) return path;
  return QDir(baseDir).filePath(path);
}

bool readNumberList(const QJsonArray& arr, QList<float>* out, QString* error) {
  for (const QJsonValue& v : arr) {
    if (!v.isDouble()) {
      *error = QStringLiteral("expected numbers in the list, got %1").arg(kindOf(v));
      return false;
    }
    out->append(saturateToFloat(v.toDouble()));
  }
  return true;
}

bool convertRegion(const QJsonValue& value, ZQ_DETECTOR_ROI_DATA* region, QString* error) {
  if (!value.isObject()) {
    *error = QStringLiteral("expected a region {x, y, w, h} or {shapeGroups}, got %1")
                 .arg(kindOf(value));
    return false;
  }
  const QJsonObject obj = value.toObject();
  if (obj.contains(QStringLiteral("shapeGroups"))) {
    if (obj.size() != 1) {
      *error = QStringLiteral("a region in the shapeGroups form takes no other key");
      return false;
    }
    const QJsonValue groups = obj.value(QStringLiteral("shapeGroups"));
    if (!groups.isArray()) {
      *error = QStringLiteral("shapeGroups must be an array of shape lists");
      return false;
    }
    for (const QJsonValue& g : groups.toArray()) {
      if (!g.isArray()) {
        *error = QStringLiteral("each shape group must be an array of shapes");
        return false;
      }
      QList<DetectorRoiShape> shapes;
      for (const QJsonValue& s : g.toArray()) {
        const QJsonObject so = s.toObject();
        if (!s.isObject() || !so.value(QStringLiteral("values")).isArray() ||
            (so.contains(QStringLiteral("kind")) && !so.value(QStringLiteral("kind")).isDouble())) {
          *error = QStringLiteral("each shape must be {\"kind\": number, \"values\": [numbers]}");
          return false;
        }
        for (const QString& k : so.keys()) {
          if (k != QLatin1String("kind") && k != QLatin1String("values")) {
            *error = QStringLiteral("unknown shape key \"%1\"").arg(k);
            return false;
          }
        }
        DetectorRoiShape shape;
        shape.kind = so.value(QStringLiteral("kind")).toInt(0);
        if (!readNumberList(so.value(QStringLiteral("values")).toArray(), &shape.values, error))
          return false;
        shapes.append(shape);
      }
      region->shapeGroups.append(shapes);
    }
    return true;
  }
  static const char* const keys[] = {"x", "y", "w", "h"};
  DetectorRoiShape shape;
  shape.kind = 1;  // rectangle given by its centre and size
  for (const char* k : keys) {
    const QJsonValue v = obj.value(QLatin1String(k));
    if (!v.isDouble()) {
      *error = QStringLiteral("region value \"%1\" must be a number, got %2")
                   .arg(QLatin1String(k), kindOf(v));
      return false;
    }
    shape.values.append(saturateToFloat(v.toDouble()));
  }
  if (obj.size() != 4) {
    *error = QStringLiteral("a region {x, y, w, h} takes no other key");
    return false;
  }
  region->shapeGroups.append(QList<DetectorRoiShape>{shape});
  return true;
}

bool isStorageFile(const QString& path) {
  QString lower = path.toLower();
  if (lower.endsWith(QLatin1String(".gz"))) lower.chop(3);
  return lower.endsWith(QLatin1String(".yml")) || lower.endsWith(QLatin1String(".yaml")) ||
         lower.endsWith(QLatin1String(".xml")) || lower.endsWith(QLatin1String(".json"));
}

// The JSON string starting at s[i] (a quote), decoded; returns the index of
// its closing quote. *utf8 tells whether its bytes, escapes aside, are UTF-8
// (bytes that are not read as U+FFFD, so that two such strings may look
// alike); *shown is the string for messages, such bytes as \xNN. A \u not
// followed by four hex digits, which the JSON reader refuses, ends the
// string there: *badEscape is then its offset (else -1).
int readJsonString(const char* s, int n, int i, QString* text, bool* utf8, QString* shown, int* badEscape) {
  QByteArray raw;
  text->clear();
  shown->clear();
  *utf8 = true;
  *badEscape = -1;
  auto flush = [&] {
    const std::string bytes = raw.toStdString();
    if (!cli::isUtf8(bytes)) *utf8 = false;
    *text += QString::fromUtf8(raw);
    *shown += QString::fromStdString(cli::printable(bytes));
    raw.clear();
  };
  for (++i; i < n && s[i] != '"'; ++i) {
    if (s[i] != '\\' || i + 1 >= n) {
      raw += s[i];
      continue;
    }
    const char e = s[++i];
    char plain = 0;
    switch (e) {
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        flush();
        const QByteArray hex(s + i + 1, qMin(4, n - i - 1));
        const bool fourHex = hex.size() == 4 && std::all_of(hex.begin(), hex.end(), [](char h) {
                               return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
                             });
        if (!fourHex) {
          *badEscape = i - 1;
          return i;
        }
        const QChar c(static_cast<ushort>(hex.toUInt(nullptr, 16)));
        *text += c;
        *shown += c;
        i += hex.size();
        continue;
      }
      default: plain = e; break;  // \" \\ \/
    }
    raw += plain;
  }
  flush();
  return i;
}

// The \u escape at s[at] as written, for messages: at most four characters
// after it, up to the string's end.
QString jsonEscapeAsWritten(const char* s, int n, int at) {
  int end = at + 2;
  while (end < n && end < at + 6 && s[end] != '"') ++end;
  return QString::fromStdString(cli::printable(std::string(s + at, static_cast<size_t>(end - at))));
}

// A C0 control character anywhere in the value: its keys and strings.
bool valueHasControlChar(const QJsonValue& v) {
  if (v.isString()) return hasControlChar(v.toString());
  if (v.isArray()) {
    for (const QJsonValue& e : v.toArray())
      if (valueHasControlChar(e)) return true;
  }
  if (v.isObject()) {
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
      if (hasControlChar(it.key()) || valueHasControlChar(it.value())) return true;
  }
  return false;
}

// Task variables the plug-in reads as booleans: only JSON true and false are
// taken (a string such as "no" would read as true).
bool isBooleanVariable(const QString& key) { return key == QLatin1String("wf_batch_test"); }

// A null anywhere in the value: the host has no value to deliver for it (it
// would reach the plug-in as an invalid variant, read as 0, false or "").
bool valueHasNull(const QJsonValue& v) {
  if (v.isNull()) return true;
  if (v.isArray()) {
    for (const QJsonValue& e : v.toArray())
      if (valueHasNull(e)) return true;
  }
  if (v.isObject()) {
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
      if (valueHasNull(it.value())) return true;
  }
  return false;
}

// Element count of an OpenCV storage type such as "f" or "3f"; 0 when the
// text is not one simple type.
int storageTypeChannels(const std::string& dt) {
  size_t i = 0;
  int count = 0;
  while (i < dt.size() && dt[i] >= '0' && dt[i] <= '9' && count <= CV_CN_MAX)
    count = count * 10 + (dt[i++] - '0');
  if (i == 0) count = 1;
  if (count < 1 || count > CV_CN_MAX || i + 1 != dt.size()) return 0;
  return std::string("ucwsifdh").find(dt[i]) == std::string::npos ? 0 : count;
}

// Checks the matrix a node declares before it is read: the element type, the
// size within the pixel limit, and the data holding exactly that many values.
bool checkMatrixNode(const cv::FileNode& node, const QString& path, QString* error) {
  const cv::FileNode dt = node["dt"];
  const int channels = dt.isString() ? storageTypeChannels(dt.string()) : 0;
  const cv::FileNode sizes = node["sizes"];
  std::vector<qint64> dims;
  if (!sizes.empty()) {
    if (sizes.isSeq())
      for (const cv::FileNode& d : sizes) dims.push_back(d.isInt() ? static_cast<int>(d) : -1);
    if (dims.empty()) dims.push_back(-1);
  } else {
    for (const char* k : {"rows", "cols"}) {
      const cv::FileNode d = node[k];
      dims.push_back(d.isInt() ? static_cast<int>(d) : -1);
    }
  }
  const bool sized = std::all_of(dims.begin(), dims.end(), [](qint64 d) { return d >= 0; });
  if (channels == 0 || !sized) {
    *error = QStringLiteral("%1: holds no matrix (node \"mat\" or a first top-level matrix)").arg(path);
    return false;
  }
  qint64 pixels = 1;
  for (qint64 d : dims) pixels = pixels > cli::maxImagePixels() ? pixels : pixels * d;
  if (pixels > cli::maxImagePixels()) {
    QStringList shown;
    for (qint64 d : dims) shown.append(QString::number(d));
    *error = QStringLiteral("%1: the matrix declares %2 pixels, above the limit of %3 pixels "
                            "(see --max-pixels)")
                 .arg(path, shown.join(QStringLiteral(" x ")))
                 .arg(cli::maxImagePixels());
    return false;
  }
  const cv::FileNode data = node["data"];
  const qint64 declared = pixels * channels;
  const qint64 held = data.isSeq() ? static_cast<qint64>(data.size()) : (data.empty() ? 0 : 1);
  if (held != declared) {
    *error = QStringLiteral("%1: the matrix declares %2 values but holds %3")
                 .arg(path)
                 .arg(declared)
                 .arg(held);
    return false;
  }
  return true;
}

}  // namespace

bool checkEightBitImage(const cv::Mat& image, const QString& path, QString* error) {
  const int channels = image.channels();
  if (image.depth() == CV_8U && (channels == 1 || channels == 3 || channels == 4)) return true;
  *error = QStringLiteral("%1: unsupported image type (%2, %3 channels; expected 8-bit with 1, 3 "
                          "or 4 channels)")
               .arg(path, depthText(image.depth()))
               .arg(channels);
  return false;
}

bool isEightBitImageParam(const QString& key) {
  return key == QLatin1String("centerRoi") || key == QLatin1String("valveTemplate") ||
         key == QLatin1String("barTemplate") || key == QLatin1String("background");
}


bool hasControlChar(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() < 0x20) return true;
  return false;
}

// Qt's JSON reader refuses documents nested deeper than this.
constexpr size_t kJsonNestingLimit = 1024;

bool findDuplicateJsonKey(const QByteArray& json, QString* key, bool* notUtf8, int* badEscape) {
  if (notUtf8) *notUtf8 = false;
  if (badEscape) *badEscape = -1;
  // One level per open object or array, with the keys seen so far; a string
  // is a key when it opens an object member.
  struct Level {
    bool object;
    bool expectKey;
    QSet<QString> keys;
  };
  std::vector<Level> stack;
  const char* s = json.constData();
  const int n = json.size();
  for (int i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '{' || c == '[') {
      // Deeper than the JSON reader's own limit: the reader refuses it.
      if (stack.size() >= kJsonNestingLimit) return false;
      stack.push_back(Level{c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',') {
      if (!stack.empty() && stack.back().object) stack.back().expectKey = true;
    } else if (c == '"') {
      QString text, shown;
      bool utf8 = true;
      int escapeAt = -1;
      i = readJsonString(s, n, i, &text, &utf8, &shown, &escapeAt);
      if (escapeAt >= 0) {
        // The reader refuses the text here; nothing after it is a key.
        if (!badEscape) return false;
        *badEscape = escapeAt;
        *key = jsonEscapeAsWritten(s, n, escapeAt);
        return true;
      }
      if (!stack.empty() && stack.back().object && stack.back().expectKey) {
        Level& level = stack.back();
        if (!utf8 && notUtf8) {
          *key = shown;
          *notUtf8 = true;
          return true;
        }
        if (level.keys.contains(text)) {
          *key = text;
          return true;
        }
        level.keys.insert(text);
        level.expectKey = false;
      }
    }
  }
  return false;
}

QVariant jsonToVariant(const QJsonValue& value) {
  if (value.isDouble()) {
    const double d = value.toDouble();
    if (std::floor(d) == d && d >= INT_MIN && d <= INT_MAX) return QVariant(static_cast<int>(d));
    return QVariant(d);
  }
  if (value.isNull() || value.isUndefined()) return QVariant();
  if (value.isObject()) {
    QVariantMap map;
    const QJsonObject obj = value.toObject();
    for (auto it = obj.begin(); it != obj.end(); ++it) map.insert(it.key(), jsonToVariant(it.value()));
    return map;
  }
  if (value.isArray()) {
    QVariantList list;
    for (const QJsonValue& v : value.toArray()) list.append(jsonToVariant(v));
    return list;
  }
  return value.toVariant();
}

bool readMatrixFile(const QString& path, cv::Mat* out, QString* error) {
  if (!isStorageFile(path)) return readImageFile(path, out, error);
  if (!QFileInfo::exists(path)) {
    *error = QStringLiteral("%1: no such matrix file").arg(path);
    return false;
  }
  // The storage parsers recurse once per nesting level and allocate what the
  // file declares: check the text and the declaration first.
  std::string why;
  if (!storagescan::checkStorageFile(QFile::encodeName(path).toStdString(), &why)) {
    *error = QStringLiteral("%1: %2").arg(path, QString::fromStdString(why));
    return false;
  }
  cv::Mat m;
  try {
    cv::FileStorage fs(QFile::encodeName(path).toStdString(), cv::FileStorage::READ);
    if (!fs.isOpened()) {
      *error = QStringLiteral("%1: cannot open as an OpenCV storage file").arg(path);
      return false;
    }
    cv::FileNode node = fs["mat"];
    if (node.empty()) {
      const cv::FileNode root = fs.root();
      if (root.isMap() && root.size() > 0) node = *root.begin();
    }
    // Only a map can hold a matrix; reading anything else would raise.
    if (!node.empty() && node.isMap()) {
      if (!checkMatrixNode(node, path, error)) return false;
      node >> m;
    }
  } catch (const std::exception& e) {
    *error = QStringLiteral("%1: cannot read matrix: %2")
                 .arg(path, QString::fromLocal8Bit(e.what()).simplified());
    return false;
  }
  if (m.empty()) {
    *error = QStringLiteral("%1: holds no matrix (node \"mat\" or a first top-level matrix)")
                 .arg(path);
    return false;
  }
  *out = m;
  return true;
}

bool convertParamValue(const QJsonValue& value, int typeId, const QString& baseDir, QVariant* out,
                       QString* error) {
  switch (typeId) {
    case ZQ_TYPE_INT: {
      const double d = value.toDouble();
      if (!value.isDouble() || std::floor(d) != d || d < INT_MIN || d > INT_MAX) {
        *error = value.isDouble() ? QStringLiteral("expected an integer, got %1").arg(d, 0, 'g', 17)
                                  : QStringLiteral("expected an integer, got %1").arg(kindOf(value));
        return false;
      }
      *out = QVariant(static_cast<int>(d));
      return true;
    }
    case ZQ_TYPE_DOUBLE:
      if (!value.isDouble()) {
        *error = QStringLiteral("expected a number, got %1").arg(kindOf(value));
        return false;
      }
      *out = QVariant(value.toDouble());
      return true;
    case ZQ_TYPE_BOOLEAN:
      if (!value.isBool()) {
        *error = QStringLiteral("expected true or false, got %1").arg(kindOf(value));
        return false;
      }
      *out = QVariant(value.toBool());
      return true;
    case ZQ_TYPE_STRING:
      if (!value.isString()) {
        *error = QStringLiteral("expected a string, got %1").arg(kindOf(value));
        return false;
      }
      *out = QVariant(value.toString());
      return true;
    case ZQ_TYPE_POINTF: {
      const QJsonArray arr = value.toArray();
      if (!value.isArray() || arr.size() != 2 || !arr[0].isDouble() || !arr[1].isDouble()) {
        *error = QStringLiteral("expected a point [x, y], got %1").arg(kindOf(value));
        return false;
      }
      *out = QVariant(QPointF(arr[0].toDouble(), arr[1].toDouble()));
      return true;
    }
    case ZQ_TYPE_ROI: {
      ZQ_DETECTOR_ROI_DATA region;
      if (!convertRegion(value, &region, error)) return false;
      *out = QVariant::fromValue(region);
      return true;
    }
    case ZQ_TYPE_MAT: {
      if (!value.isString() || value.toString().isEmpty()) {
        *error = QStringLiteral("expected the path of an image or matrix file, got %1")
                     .arg(kindOf(value));
        return false;
      }
      if (hasControlChar(value.toString())) {
        *error = QStringLiteral("the path \"%1\" holds a control character")
                     .arg(printable(value.toString()));
        return false;
      }
      cv::Mat m;
      if (!readMatrixFile(resolvePath(baseDir, value.toString()), &m, error)) return false;
      *out = QVariant::fromValue(m);
      return true;
    }
    default:
      *error = QStringLiteral("values of type %1 cannot be given in a task file")
                   .arg(typeId >= 0 && typeId < ZQ_TYPE_COUNT ? hostTypeNames[typeId]
                                                              : QString::number(typeId));
      return false;
  }
}

namespace {

// The task variables: no control characters, booleans as JSON booleans, and
// "folderBase" a path relative to the task file.
bool readVariables(const QJsonObject& vars, const QString& baseDir, QVariantMap* out,
                   QString* error) {
  for (auto it = vars.begin(); it != vars.end(); ++it) {
    const QString key = it.key();
    const QJsonValue v = it.value();
    if (hasControlChar(key) || valueHasControlChar(v)) {
      *error = QStringLiteral("variable \"%1\" holds a control character").arg(printable(key));
      return false;
    }
    if (valueHasNull(v)) {
      *error = QStringLiteral("variable \"%1\" holds null, which is no value").arg(key);
      return false;
    }
    // The station the plug-in compares as an integer, the log's file name as
    // a string: another kind would read as 0 or "".
    if (key == QLatin1String("station") && !(v.isDouble() && std::floor(v.toDouble()) == v.toDouble() &&
                                             v.toDouble() >= INT_MIN && v.toDouble() <= INT_MAX)) {
      *error = QStringLiteral("variable \"%1\" must be an integer, got %2")
                   .arg(key, v.isDouble() ? QString::number(v.toDouble(), 'g', 17) : kindOf(v));
      return false;
    }
    if (key == QLatin1String("fileName") && !v.isString()) {
      *error = QStringLiteral("variable \"%1\" must be a string, got %2").arg(key, kindOf(v));
      return false;
    }
    if (isBooleanVariable(key) && !v.isBool()) {
      *error = QStringLiteral("variable \"%1\" must be true or false, got %2").arg(key, kindOf(v));
      return false;
    }
    if (key == QLatin1String("folderBase")) {
      if (!v.isString()) {
        *error = QStringLiteral("variable \"%1\" must be a string, got %2").arg(key, kindOf(v));
        return false;
      }
      out->insert(key, resolvePath(baseDir, v.toString()));
      continue;
    }
    out->insert(key, jsonToVariant(v));
  }
  return true;
}

}  // namespace

bool readTaskFile(const QString& path, TaskDefinition* taskDef, QString* error) {
  // Task files are small documents; refuse devices, directories and giants
  // before reading anything.
  constexpr qint64 kMaxTaskFileBytes = 16 * 1024 * 1024;
  const QFileInfo info(path);
  if (info.exists() && !info.isFile()) {
    *error = QStringLiteral("%1: not a regular file").arg(path);
    return false;
  }
  if (info.size() > kMaxTaskFileBytes) {
    *error = QStringLiteral("%1: too large for a task file (%2 bytes)").arg(path).arg(info.size());
    return false;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("%1: cannot open task file: %2").arg(path, file.errorString());
    return false;
  }
  const QByteArray bytes = file.readAll();
  // Before anything reads it as UTF-8 (a UTF-16 text would show only keys
  // of NUL bytes).
  const QString encoding = notUtf8Reason(bytes);
  if (!encoding.isEmpty()) {
    *error = QStringLiteral("%1: not UTF-8 text (%2); a task file is JSON in UTF-8").arg(path, encoding);
    return false;
  }
  // The reader keeps the last of repeated keys, so that a second "params"
  // would silently drop the first; it also leaks the values it drops, so
  // repeated keys are refused before it reads the text.
  QString duplicate;
  bool notUtf8 = false;
  int badEscape = -1;
  if (findDuplicateJsonKey(bytes, &duplicate, &notUtf8, &badEscape)) {
    if (badEscape >= 0)
      *error = QStringLiteral("%1: not valid JSON at offset %2: invalid escape \"%3\" (\\u takes four hex digits)")
                   .arg(path)
                   .arg(badEscape)
                   .arg(duplicate);
    else
      *error = notUtf8 ? QStringLiteral("%1: key \"%2\" is not UTF-8").arg(path, duplicate)
                       : QStringLiteral("%1: duplicate key \"%2\"").arg(path, printable(duplicate));
    return false;
  }
  QJsonParseError perr;
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &perr);
  if (perr.error != QJsonParseError::NoError) {
    *error = QStringLiteral("%1: not valid JSON at offset %2: %3")
                 .arg(path)
                 .arg(perr.offset)
                 .arg(perr.errorString());
    return false;
  }
  if (!doc.isObject()) {
    *error = QStringLiteral("%1: a task file must hold one JSON object").arg(path);
    return false;
  }
  const QJsonObject root = doc.object();
  TaskDefinition s;
  s.path = path;
  s.baseDir = QFileInfo(path).absolutePath();
  for (auto it = root.begin(); it != root.end(); ++it) {
    const QString key = it.key();
    const QJsonValue v = it.value();
    if (key == QLatin1String("modelName") || key == QLatin1String("image")) {
      if (!v.isString()) {
        *error = QStringLiteral("%1: \"%2\" must be a string, got %3").arg(path, key, kindOf(v));
        return false;
      }
      if (hasControlChar(v.toString())) {
        *error = QStringLiteral("%1: \"%2\" holds a control character").arg(path, key);
        return false;
      }
      if (key == QLatin1String("modelName"))
        s.modelName = v.toString();
      else
        s.imagePath = resolvePath(s.baseDir, v.toString());
    } else if (key == QLatin1String("variables") || key == QLatin1String("taskData") ||
               key == QLatin1String("params")) {
      if (!v.isObject()) {
        *error = QStringLiteral("%1: \"%2\" must be an object, got %3").arg(path, key, kindOf(v));
        return false;
      }
      if (key == QLatin1String("params")) {
        s.params = v.toObject();
      } else if (key == QLatin1String("variables")) {
        if (!readVariables(v.toObject(), s.baseDir, &s.variables, error)) {
          *error = QStringLiteral("%1: %2").arg(path, *error);
          return false;
        }
      } else {
        if (valueHasNull(v)) {
          *error = QStringLiteral("%1: \"taskData\" holds null, which is no value").arg(path);
          return false;
        }
        s.taskData = jsonToVariant(v).toMap();
      }
    } else {
      *error = QStringLiteral("%1: unknown key \"%2\" (expected modelName, image, variables, "
                              "taskData, params)")
                   .arg(path, printable(key));
      return false;
    }
  }
  *taskDef = s;
  return true;
}

namespace {

// The values a number parameter can take, where some have no meaning to the
// run: a negative distance, count or threshold, a percentage beyond 0 to 100,
// a grey difference no pixel reaches, a switch beyond its two settings. The
// other numbers are taken as they are (wheelType and centerAlg act on every
// value, the offsets wrap around a turn, cMatchScore compares with scores of
// any weights, startDis is not read).
struct NumberRange {
  const char* key;
  double low;
  double high;
  const char* accepted;  // the range in words
};
constexpr double kNoLimit = 1e308;
const NumberRange kNumberRanges[] = {
    {"centerOffset", 0, kNoLimit, "0 or more pixels"},
    {"backgroundThresh", 0, 254, "0 to 254 (a grey difference some pixel can exceed)"},
    {"scoreTh", 0, 100, "0 to 100 percent"},
    {"flagCircle", 0, 1, "0 or 1"},
    {"barScore", -kNoLimit, 100, "at most 100 percent (values below 50 count as 50)"},
    {"barNum", 0, kNoLimit, "0 or more spokes"},
    {"valveWidth", 0, kNoLimit, "0 or more pixels"},
    {"valveDis", 0, kNoLimit, "0 or more pixels"},
};

// False with *why when the number lies outside the key's range.
bool numberInRange(const QString& key, double value, QString* why) {
  for (const NumberRange& r : kNumberRanges) {
    if (key != QLatin1String(r.key)) continue;
    if (value >= r.low && value <= r.high) return true;
    *why = QStringLiteral("%1 is outside the accepted range: %2")
               .arg(QString::number(value, 'g', 17), QLatin1String(r.accepted));
    // The words "0 or more" do not state the range's end: the bound broken
    // is named. (The one range open below is an int's, which never passes it.)
    if (value > r.high && r.high == kNoLimit) *why += QStringLiteral(" (the largest accepted is 1e+308)");
    return false;
  }
  return true;
}

bool applyOne(const QString& key, const QJsonValue& value, const QString& baseDir,
              RecordingAlgorithm& alg, QString* error, QStringList* filesRead) {
  const AlgoParamDecl* decl = alg.findInput(key);
  if (decl == nullptr) {
    *error = QStringLiteral("unknown parameter \"%1\"").arg(printable(key));
    return false;
  }
  // null is no value of any declared type: refused like any value of the
  // wrong kind (the default is had by leaving the key out).
  QVariant converted;
  QString why;
  const QString matPath = decl->typeId == ZQ_TYPE_MAT ? resolvePath(baseDir, value.toString()) : QString();
  bool ok = convertParamValue(value, decl->typeId, baseDir, &converted, &why);
  // The templates and the background must be images the plug-in can use:
  // another kind would reach it as a missing template and the run would
  // inspect nothing, with error 0.
  if (ok && decl->typeId == ZQ_TYPE_MAT && isEightBitImageParam(key))
    ok = checkEightBitImage(converted.value<cv::Mat>(), matPath, &why);
  if (ok && (decl->typeId == ZQ_TYPE_INT || decl->typeId == ZQ_TYPE_DOUBLE))
    ok = numberInRange(key, converted.toDouble(), &why);
  if (!ok) {
    *error = QStringLiteral("parameter \"%1\" (%2): %3")
                 .arg(key,
                      decl->typeId >= 0 && decl->typeId < ZQ_TYPE_COUNT
                          ? hostTypeNames[decl->typeId]
                          : QString::number(decl->typeId),
                      why);
    return false;
  }
  alg.setParamValue(key, converted);
  if (filesRead && decl->typeId == ZQ_TYPE_MAT) filesRead->append(matPath);
  return true;
}

}  // namespace

bool applyTaskParams(const TaskDefinition& taskDef, RecordingAlgorithm& alg, QString* error,
                     QStringList* filesRead) {
  for (auto it = taskDef.params.begin(); it != taskDef.params.end(); ++it) {
    QString why;
    if (!applyOne(it.key(), it.value(), taskDef.baseDir, alg, &why, filesRead)) {
      *error = QStringLiteral("%1: %2").arg(taskDef.path, why);
      return false;
    }
  }
  return true;
}

bool applyParamSetting(const QString& setting, RecordingAlgorithm& alg, QString* error,
                       QStringList* filesRead) {
  const int eq = setting.indexOf(QLatin1Char('='));
  if (eq <= 0) {
    *error = QStringLiteral("--set %1: expected KEY=VALUE").arg(setting);
    return false;
  }
  const QString key = setting.left(eq);
  const QString text = setting.mid(eq + 1);
  // A JSON value when the text is one ("85.5", "[812, 604]", "{...}"), else a string.
  QJsonValue value(text);
  const QByteArray json = QStringLiteral("[%1]").arg(text).toUtf8();
  QString duplicate;
  if (findDuplicateJsonKey(json, &duplicate)) {
    *error = QStringLiteral("--set %1: duplicate key \"%2\"").arg(setting, printable(duplicate));
    return false;
  }
  QJsonParseError perr;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
  if (perr.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1)
    value = doc.array().at(0);
  else if (cli::isNumberOutOfRange(text.toStdString())) {
    // A number, but beyond a double (1e999): not the string the JSON reader
    // leaves of it.
    *error = QStringLiteral("--set %1: %2 is out of range for a number").arg(setting, text);
    return false;
  }
  QString why;
  if (!applyOne(key, value, QDir::currentPath(), alg, &why, filesRead)) {
    *error = QStringLiteral("--set %1: %2").arg(setting, why);
    return false;
  }
  return true;
}

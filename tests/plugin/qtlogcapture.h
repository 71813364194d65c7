// Captures Qt debug and warning lines for the lifetime of the object.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The captured lines sit in one static list, because a Qt message handler is a plain function with
// no object passed to it. Constructing a second capture empties the list of the first, and nested
// captures must end in reverse order to put the right handler back.
class QtLogCapture {
 public:
  QtLogCapture() {
    lines().clear();
    previous_ = qInstallMessageHandler(&QtLogCapture::handler);
  }
  ~QtLogCapture() { qInstallMessageHandler(previous_); }
  QtLogCapture(const QtLogCapture&) = delete;
  QtLogCapture& operator=(const QtLogCapture&) = delete;

  const QStringList& all() const { return lines(); }
  bool contains(const QString& text) const {
    for (const QString& l : lines())
      if (l.contains(text)) return true;
    return false;
  }
  // Counts matching lines, not occurrences: a line holding text twice adds one.
  int count(const QString& text) const {
    int n = 0;
    for (const QString& l : lines())
      if (l.contains(text)) ++n;
    return n;
  }
  void clear() { lines().clear(); }

 private:
  static QStringList& lines() {
    static QStringList l;
    return l;
  }
  // Messages are stored and not passed on to previous_. The level prefix becomes part of the line,
  // so contains() and count() can match on "warning: " too.
  static void handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    const char* level = type == QtDebugMsg ? "debug: " : type == QtWarningMsg ? "warning: " : "other: ";
    lines().append(QString::fromLatin1(level) + msg);
  }
  QtMessageHandler previous_ = nullptr;
};

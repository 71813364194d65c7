// Numbers, names and options on the command line of valve-host, hubcut and
// hubgen.
//
// A number is the whole argument (no leading blank, no trailing text),
// written in decimal (not "0x10"), finite, and within the option's range; a
// value no double can hold (1e999) or "inf" is out of range, not "not a
// number". Whole numbers are compared with their range exactly. On failure *why says which, for a
// message "bad value for OPTION: VALUE (WHY)".
#pragma once

#include <string>

namespace cli {

// A number from lo to hi.
bool parseNumber(const std::string& text, double lo, double hi, double* out, std::string* why);
// A whole number from lo to hi (written as an integer or, say, 1e3).
bool parseInt(const std::string& text, long long lo, long long hi, long long* out, std::string* why);
bool parseInt(const std::string& text, int lo, int hi, int* out, std::string* why);
// "WxH": two whole numbers, each from lo to hi.
bool parseSize(const std::string& text, int lo, int hi, int* width, int* height, std::string* why);
// "X,Y": two numbers, each from lo to hi.
bool parsePair(const std::string& text, double lo, double hi, double* x, double* y, std::string* why);

// A long option and its value in one argument, "--name=value" (the usual
// spelling beside "--name value"): true with "--name" in *name and the text
// after the first '=' in *value, empty when nothing follows it. False, both
// untouched, for any other argument ("--name", "--", "--=x", "-n=1").
bool splitLongOption(const std::string& arg, std::string* name, std::string* value);

// True when text is written as a number but lies beyond what a double
// holds (1e999, -1e400).
bool isNumberOutOfRange(const std::string& text);

// The shortest text that reads back as exactly v ("12.99999", "13", "0.1").
std::string formatNumber(double v);

// The text as a JSON string, quotes and backslashes escaped.
std::string jsonString(const std::string& s);

// The text with its control characters, and the bytes that are not UTF-8,
// written as \xNN, for messages.
std::string printable(const std::string& s);

// True when the text is UTF-8 throughout (what a JSON file must hold).
bool isUtf8(const std::string& s);

// True when the text holds a C0 control character (byte 0x01 to 0x1f; an
// argument cannot hold 0x00).
bool hasControlChar(const std::string& s);

}  // namespace cli

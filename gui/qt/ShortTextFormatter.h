// Limits what can be typed into a field to a number of characters as people
// see them (a letter with a combining accent is one). An edit that would go
// over the limit is refused and the field keeps its text. Without a limit
// set it accepts any length. A field whose text goes to a program that
// counts bytes (the control library takes a device's name up to a number of
// bytes of UTF-8) limits those too.
#pragma once

#include <QValidator>
#include <limits>

namespace nexalis::gui::qt {

class ShortTextFormatter : public QValidator {
 public:
  explicit ShortTextFormatter(QObject* parent = nullptr);

  int maxLength() const { return maxLength_; }
  void setMaxLength(int maxLength) { maxLength_ = maxLength; }
  int maxBytes() const { return maxBytes_; }
  void setMaxBytes(int maxBytes) { maxBytes_ = maxBytes; }

  // The number of user-perceived characters (grapheme clusters).
  static int characterCount(const QString& text);
  // Whether a proposed text is within the limit.
  bool isPartialStringValid(const QString& text) const;

  State validate(QString& input, int& pos) const override;

 private:
  int maxLength_ = std::numeric_limits<int>::max();
  int maxBytes_ = std::numeric_limits<int>::max();
};

}  // namespace nexalis::gui::qt

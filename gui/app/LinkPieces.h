// Where the links of a text with links lie, and which links a click reports.
// A link laid out over two lines has two pieces (one rectangle each) with the
// same character range; a click on either reports that link once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nexalis::gui {

// The link attribute's name in attributed texts.
constexpr const char* NXLinkAttributeName = "NXLinkAttributeName";

struct TextRange {
  std::size_t location = 0;
  std::size_t length = 0;

  bool contains(std::size_t index) const { return index >= location && index - location < length; }
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

struct LinkRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Left and top edges inside, right and bottom edges outside.
  bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  friend bool operator==(const LinkRect&, const LinkRect&) = default;
};

// A run of characters carrying the link attribute.
struct LinkRun {
  TextRange range;
  std::string url;
};

struct LinkPiece {
  TextRange range;
  std::string url;
  LinkRect rect;
};

// One piece per rectangle the layout gives for each run with a URL; runs
// without a URL or without a rectangle give none.
std::vector<LinkPiece> linkPieces(const std::vector<LinkRun>& runs,
                                  const std::function<std::vector<LinkRect>(const TextRange&)>& rectsForRange);

// The links to report for a click on a character (none when no character was
// hit): every link whose range contains it, each once however many pieces it
// has, in the order of their first piece.
std::vector<LinkPiece> linksToReport(const std::vector<LinkPiece>& pieces, std::optional<std::size_t> index);

// Whether a point lies over a piece (the pointing-hand cursor shows there).
bool isOverLink(const std::vector<LinkPiece>& pieces, double x, double y);

}  // namespace nexalis::gui

/*
 * Turns runs of link text into rectangles with their URL, and answers clicks and pointer positions
 * from that list. Clicks are matched by character index, the pointer by rectangle, so both work on
 * the pieces linkPieces made without asking the layout again.
 */
#include "gui/app/LinkPieces.h"

#include <algorithm>

namespace nexalis::gui {

std::vector<LinkPiece> linkPieces(const std::vector<LinkRun>& runs,
                                  const std::function<std::vector<LinkRect>(const TextRange&)>& rectsForRange) {
  std::vector<LinkPiece> pieces;
  for (const LinkRun& run : runs) {
    if (run.url.empty() || run.range.length == 0) continue;
    for (const LinkRect& rect : rectsForRange(run.range)) pieces.push_back(LinkPiece{run.range, run.url, rect});
  }
  return pieces;
}

std::vector<LinkPiece> linksToReport(const std::vector<LinkPiece>& pieces, std::optional<std::size_t> index) {
  std::vector<LinkPiece> links;
  if (!index) return links;
  for (const LinkPiece& piece : pieces) {
    if (!piece.range.contains(*index)) continue;
    // The rectangle is left out of the comparison: pieces of a wrapped link differ in nothing
    // else.
    const bool reported = std::any_of(links.begin(), links.end(), [&](const LinkPiece& link) {
      return link.range == piece.range && link.url == piece.url;
    });
    if (!reported) links.push_back(piece);
  }
  return links;
}

bool isOverLink(const std::vector<LinkPiece>& pieces, double x, double y) {
  return std::any_of(pieces.begin(), pieces.end(), [&](const LinkPiece& piece) { return piece.rect.contains(x, y); });
}

}  // namespace nexalis::gui

/*
 * Checks the link pieces against a made-up layout that answers by the start of a range: one range
 * wraps, one has no rectangle, and the others get one line with five units per character. The
 * tests follow the pieces from their making to click reports and pointer hits.
 */
#include "gui/app/LinkPieces.h"

#include <gtest/gtest.h>

#include <map>

namespace nexalis::gui {
namespace {

// A layout where the range starting at 10 wraps onto a second line.
std::vector<LinkRect> layout(const TextRange& range) {
  if (range.location == 10) return {{50, 0, 40, 16}, {0, 16, 30, 16}};
  if (range.location == 40) return {};
  return {{static_cast<double>(range.location) * 5, 32, static_cast<double>(range.length) * 5, 16}};
}

TEST(LinkPiecesTest, OnePiecePerRectangle) {
  const std::vector<LinkRun> runs = {
      {{10, 12}, "https://a.test/"}, {{30, 4}, "https://b.test/"}, {{36, 2}, ""}, {{40, 3}, "https://c.test/"},
      {{45, 0}, "https://d.test/"}};
  const std::vector<LinkPiece> pieces = linkPieces(runs, layout);
  // Five runs give three pieces: two for the wrapped range at 10 and one for the range at 30. The
  // empty URL, the range without a rectangle and the zero length give none.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].range, (TextRange{10, 12}));
  EXPECT_EQ(pieces[1].range, (TextRange{10, 12}));
  EXPECT_EQ(pieces[0].rect, (LinkRect{50, 0, 40, 16}));
  EXPECT_EQ(pieces[1].rect, (LinkRect{0, 16, 30, 16}));
  EXPECT_EQ(pieces[2].url, "https://b.test/");
  EXPECT_TRUE(linkPieces({}, layout).empty());
}

TEST(LinkPiecesTest, AWrappedLinkIsReportedOnce) {
  const std::vector<LinkPiece> pieces =
      linkPieces({{{10, 12}, "https://a.test/"}, {{30, 4}, "https://b.test/"}}, layout);
  struct Case {
    std::optional<std::size_t> index;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {10, {"https://a.test/"}}, {21, {"https://a.test/"}}, {22, {}},  {9, {}},
      {30, {"https://b.test/"}}, {33, {"https://b.test/"}}, {34, {}},  {std::nullopt, {}},
  };
  // Range {10, 12} covers the characters 10 to 21: 22 - 10 = 12 is no longer below the length, and
  // 9 lies before the start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index ? static_cast<long>(*c.index) : -1L);
    std::vector<std::string> urls;
    for (const LinkPiece& link : linksToReport(pieces, c.index)) urls.push_back(link.url);
    EXPECT_EQ(urls, c.urls);
  }
}

TEST(LinkPiecesTest, TwoLinksOverOneCharacterAreBothReported) {
  const std::vector<LinkPiece> pieces = {{{0, 5}, "https://a.test/", {0, 0, 10, 10}},
                                         {{0, 5}, "https://a.test/", {0, 10, 10, 10}},
                                         {{2, 5}, "https://b.test/", {20, 0, 10, 10}}};
  // Character 3 lies in 0 to 4 and in 2 to 6, so both links count, and the first link's second
  // piece adds nothing.
  const std::vector<LinkPiece> links = linksToReport(pieces, 3);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].url, "https://a.test/");
  EXPECT_EQ(links[1].url, "https://b.test/");
}

TEST(LinkPiecesTest, PointsOverPieces) {
  const std::vector<LinkPiece> pieces = linkPieces({{{10, 12}, "https://a.test/"}}, layout);
  EXPECT_TRUE(isOverLink(pieces, 50, 0));
  EXPECT_TRUE(isOverLink(pieces, 89.5, 15.5));
  // The first rectangle ends at 50 + 40 = 90, which is already outside; the second likewise ends
  // at 30.
  EXPECT_FALSE(isOverLink(pieces, 90, 0));
  EXPECT_TRUE(isOverLink(pieces, 0, 16));
  EXPECT_FALSE(isOverLink(pieces, 30, 20));
  EXPECT_FALSE(isOverLink(pieces, 40, 5));
}

}  // namespace
}  // namespace nexalis::gui

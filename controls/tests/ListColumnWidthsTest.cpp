#include "controls/ListColumnWidths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* what;
  int columns;
  const char* shares;
  std::vector<int> user;  // per column, -1: none set
  int total;
  int least;
  std::vector<int> widths;
};

TEST(ListColumnWidths, SharesOutTheWidthOfTheList) {
  const int most = 1000;
  const Case cases[] = {
      {"percent, pixels and the rest", 3, "25%,80,*", {}, 400, 20, {100, 80, 220}},
      {"a missing share is a star; the last star takes the remainder", 3, "1", {}, 101, 10, {10, 45, 46}},
      {"least widths hold for every kind of share", 3, "10,5%,*", {}, 100, 30, {30, 30, 40}},
      {"no column wider than the most", 2, "5000,*", {}, 800, 20, {most, 20}},
      {"a share that is no number is a star", 3, "abc,nan%,50", {}, 250, 20, {100, 100, 50}},
      {"percentages are clamped to the list", 2, "150%,-20%", {}, 300, 20, {300, 20}},
      {"fixed widths wider than the list: the stars get their least", 3, "200,150,*", {}, 300, 20, {200, 150, 20}},
      {"no star and nothing the user set: the columns need not fill", 2, "50%,50", {}, 300, 20, {150, 50}},
      {"a kept user width; the star takes what is left", 3, "40%,30%,*", {250, -1, -1}, 400, 20, {250, 120, 30}},
      {"a kept user width and no star: the last other column fills", 3, "100,100,100", {-1, 300, -1}, 600, 20,
       {100, 300, 200}},
      {"a kept user width wider than the list: the other column at its least", 2, "*,50", {900, -1}, 400, 20,
       {900, 20}},
      {"every width the user's: no star, nothing to fill", 2, "*,*", {100, 80}, 400, 20, {100, 80}},
      {"a user width below the least is raised", 2, "*,*", {5, -1}, 100, 20, {20, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListColumnWidths widths;
    widths.SetColumnCount(c.columns);
    widths.SetShares(c.shares);
    for (size_t i = 0; i < c.user.size(); ++i)
      if (c.user[i] >= 0) widths.SetUserWidth(static_cast<int>(i), c.user[i]);
    EXPECT_EQ(widths.Widths(c.total, c.least, most), c.widths);
  }
}

TEST(ListColumnWidths, NewSharesOrANewColumnCountForgetWhatTheUserSet) {
  ListColumnWidths widths;
  widths.SetColumnCount(2);
  widths.SetShares("50%,*");
  widths.SetUserWidth(0, 300);
  widths.SetUserWidth(2, 300);  // no such column: ignored
  EXPECT_EQ(widths.Widths(400, 20, 1000), (std::vector<int>{300, 100}));
  widths.SetShares("25%,*");
  EXPECT_EQ(widths.Widths(400, 20, 1000), (std::vector<int>{100, 300}));
  widths.SetUserWidth(1, 50);
  widths.SetColumnCount(3);
  EXPECT_EQ(widths.Widths(400, 20, 1000), (std::vector<int>{100, 150, 150}));
}

}  // namespace

// The table of page images being made: which requests a newer one, a view's stop and a project's
// deletion reach.
#include <gtest/gtest.h>

#include "pdf_workspace/render_requests.h"

namespace tova::pdf_workspace {
namespace {

TEST(PdfRenderRequestsTest, ANewerRequestAViewsStopAndADeletionEachReachTheirOwn) {
  PdfRenderRequests table;
  auto page = table.begin("a", "page");
  auto thumb = table.begin("a", "thumbnail-0");
  auto export_drawing = table.begin("a", "");
  auto other = table.begin("b", "page");

  // The same project and view: the earlier request stops, nothing else does.
  auto next = table.begin("a", "page");
  EXPECT_TRUE(page.stopped());
  EXPECT_FALSE(next.stopped() || thumb.stopped() || export_drawing.stopped() || other.stopped());

  // A view named stops that view's; none named, every view's of the project, never a request
  // without a view nor another project's.
  EXPECT_EQ(table.cancel("a", std::string("thumbnail-0")), 1u);
  EXPECT_TRUE(thumb.stopped());
  EXPECT_FALSE(next.stopped());
  EXPECT_EQ(table.cancel("a", std::nullopt), 1u);
  EXPECT_TRUE(next.stopped());
  EXPECT_FALSE(export_drawing.stopped() || other.stopped());

  // A deletion stops all of the project's, and what is asked while it lasts starts stopped.
  {
    const auto closing = table.close_project("a");
    EXPECT_TRUE(export_drawing.stopped());
    EXPECT_TRUE(table.begin("a", "").stopped());
    EXPECT_FALSE(other.stopped() || table.begin("b", "").stopped());
  }
  EXPECT_FALSE(table.begin("a", "page").stopped());
  // A ticket that went is out of the table: a stop finds nothing of it.
  { auto gone = table.begin("c", "page"); }
  EXPECT_EQ(table.cancel("c", std::nullopt), 0u);
}

}  // namespace
}  // namespace tova::pdf_workspace

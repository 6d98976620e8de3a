// A small library with every trait the content browser orders, filters and relates by, for the
// tests that hold the list-key statements to the computed ones.
#pragma once

#include "records/record_pages/seed.h"

namespace tova::testing {

// 48 records of each kind, and runs of ties longer than a page: ties on every order key;
// restored activity rows and restore orders; import marks and favourite stamps that are texts,
// fractions, negative, zero or too large; archived records over two months; soft-deleted and
// image-less image records; pins in each scope (archived records pinned in the history scope among
// them); user, private and system tags (and the rows that imply the system ones: notes, clipboard
// and LAN flags, a cleanup suggestion, text versions); content groups of mixed kinds (one without
// a creation time, one that took over a legacy group's id while records of that legacy group
// remain), legacy groups with and without times, a content member that also carries a legacy
// mark; source applications close in time; shared files and a PDF project; records at both ends
// of the application window. Ids: "i<n>", "p<n>", "f<n>" (n < 48), "q<n>", "j<n>" (n < 20),
// "f-edge", "f-past".
void seed_content_library(SeedStore& store);

}  // namespace tova::testing

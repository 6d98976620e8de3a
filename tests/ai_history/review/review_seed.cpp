// The seeded store of the record page tests, shared by the cleanup-review tests.
#include "records/record_pages/seed.cpp"

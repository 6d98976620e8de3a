// The seeded store of the record page tests, shared by the path reference tests.
#include "records/record_pages/seed.cpp"

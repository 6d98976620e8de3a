// The seeded store of the record page tests, shared by the cleanup tests.
#include "records/record_pages/seed.cpp"

// The seeded store of the record page tests, shared by the resolve tests.
#include "records/record_pages/seed.cpp"

// The seeded store of the record page tests, shared by the saving tests.
#include "records/record_pages/seed.cpp"

// The seeded store of the record page tests, shared by the paste snippet tests.
#include "records/record_pages/seed.cpp"

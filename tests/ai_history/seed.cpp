// The seeded store of the record page tests, shared by the AI operation history tests.
#include "records/record_pages/seed.cpp"

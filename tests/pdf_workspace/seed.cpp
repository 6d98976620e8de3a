// The seeded store of the record page tests, shared by the PDF workspace tests.
#include "records/record_pages/seed.cpp"

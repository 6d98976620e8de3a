// The seeded store of the record page tests, shared by the AI-access visibility tests.
#include "records/record_pages/seed.cpp"

#include "ocr_engine/engine.h"

// The local OCR engine: text detection and recognition over ONNX models. Numeric code here is
// compiled without floating-point contraction, so results are the same on every build.
#pragma once

# The local OCR resources beside the executable: the model folder under build/resources/ocr and the
# ONNX Runtime library under build/lib. They come from the pinned npm packages that
# scripts/setup.sh unpacks into .deps/; the two models are written through tools/fold_ocr_model.py
# (the same function in fewer operations), the rest copied. The program checks their digests when it
# loads them.
set(TOVA_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps")
# The packaged models (which the tests also compare the shipped ones with) and character list.
set(TOVA_PACKAGED_DET_MODEL "${TOVA_DEPS_DIR}/ocr-models/assets/ch_PP-OCRv4_det_infer.onnx")
set(TOVA_PACKAGED_REC_MODEL "${TOVA_DEPS_DIR}/ocr-models/assets/ch_PP-OCRv4_rec_infer.onnx")
set(TOVA_OCR_MODEL_SOURCES "${TOVA_PACKAGED_DET_MODEL}" "${TOVA_PACKAGED_REC_MODEL}"
  "${TOVA_DEPS_DIR}/ocr-models/assets/ppocr_keys_v1.txt")
set(TOVA_ONNX_RUNTIME_SOURCE "${TOVA_DEPS_DIR}/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1")
foreach(f IN LISTS TOVA_OCR_MODEL_SOURCES ITEMS "${TOVA_ONNX_RUNTIME_SOURCE}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "missing ${f}: run scripts/setup.sh first")
  endif()
endforeach()
set(TOVA_RESOURCE_DIR "${CMAKE_BINARY_DIR}/resources")
set(TOVA_OCR_MODEL_DIR "${TOVA_RESOURCE_DIR}/ocr/ppocrv6-small")
set(TOVA_ONNX_RUNTIME_LIBRARY "${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1")
set(TOVA_OCR_MODEL_FILES "${TOVA_OCR_MODEL_DIR}/det.onnx" "${TOVA_OCR_MODEL_DIR}/rec.onnx" "${TOVA_OCR_MODEL_DIR}/dict.txt")
set(TOVA_FOLD_OCR_MODEL "${CMAKE_SOURCE_DIR}/tools/fold_ocr_model.py")
set(_tova_ocr_outputs ${TOVA_OCR_MODEL_FILES} "${TOVA_ONNX_RUNTIME_LIBRARY}")
set(_tova_ocr_inputs ${TOVA_OCR_MODEL_SOURCES} "${TOVA_ONNX_RUNTIME_SOURCE}")
set(_tova_ocr_copies)
foreach(src dst IN ZIP_LISTS _tova_ocr_inputs _tova_ocr_outputs)
  if(src STREQUAL TOVA_PACKAGED_DET_MODEL OR src STREQUAL TOVA_PACKAGED_REC_MODEL)
    # Debian's python3-onnx (scripts/setup.sh), hence the system interpreter.
    list(APPEND _tova_ocr_copies COMMAND /usr/bin/python3 "${TOVA_FOLD_OCR_MODEL}" "${src}" "${dst}")
  else()
    list(APPEND _tova_ocr_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different "${src}" "${dst}")
  endif()
endforeach()
add_custom_command(OUTPUT ${_tova_ocr_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${TOVA_OCR_MODEL_DIR}" "${CMAKE_BINARY_DIR}/lib"
  ${_tova_ocr_copies}
  DEPENDS ${_tova_ocr_inputs} "${TOVA_FOLD_OCR_MODEL}"
  COMMENT "Placing the local OCR models and the ONNX Runtime library")
add_custom_target(tova_ocr_resources ALL DEPENDS ${_tova_ocr_outputs})

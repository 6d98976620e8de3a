// Plain-text forms of the LaTeX inline-math symbols that recognition writes into page text
// ("$\times$" → "×", "$\textcircled{3}$" → "③"). Applied to recognition results before they are
// stored, to page text read for the page view and to every exported page.
#pragma once

#include <string>
#include <string_view>

namespace tova::pdf_workspace {

// The twelve fixed symbol commands replaced in table order, then the circled markers from the
// start of the text until one lacks its closing "}$". Byte-exact; never fails.
std::string normalize_latex_symbols(std::string_view text);

}  // namespace tova::pdf_workspace

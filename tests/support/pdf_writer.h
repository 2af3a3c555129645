// A minimal PDF writer for test fixtures: one page per entry, the text drawn
// in Helvetica (not embedded) or a blank page, optionally with a standard
// security handler whose password is unknown. Pure function, any thread.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace vemo::testing {

// A PDF with one page per entry: the text drawn in Helvetica, or a blank page.
// Encrypted, it carries a standard security handler whose password is
// unknown (not the empty one), as a password-protected PDF does.
inline std::string MakePDF(const std::vector<std::string>& pages, bool encrypted = false) {
  std::vector<std::string> objects;
  std::string kids;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, once the kids are known
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    int pageObj = static_cast<int>(objects.size()) + 1;
    std::string content = pages[i].empty() ? "" : "BT /F1 24 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(pageObj + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    kids += std::to_string(pageObj) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string encrypt;
  if (encrypted) {
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + std::string(64, '1') + "> /U <" + std::string(64, '2') +
                      "> /P -4 >>");
    encrypt = " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<" + std::string(32, 'a') + "> <" +
              std::string(32, 'a') + ">]";
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + encrypt + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace vemo::testing

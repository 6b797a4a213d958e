// The parser's verdicts on small decks made here: the ways a stream's filters can be written so
// that a pattern over the bytes misses them, each over data that decodes beyond a small bound.

#include "pdf/decoding.hpp"

#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace zemta::pdf {

// GoogleTest finds this overload by argument-dependent lookup, so it stands in the named
// namespace; inside the unnamed one below it would not be found and a failure would not print the
// verdict's name.
void PrintTo(Verdict verdict, std::ostream* out) {
  *out << verdict_name(verdict);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Yields one zlib-wrapped Flate layer, so nesting calls nests layers. compressBound gives the
// worst-case size, which means compress2 cannot run out of room.
std::string deflated(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  // compress2 has replaced size with the length it wrote; without this cut the spare zeros would
  // be counted in the stream's /Length.
  out.resize(size);
  return out;
}

// Writes two digits for each byte, high half first, and closes with the ">" that ends
// ASCIIHexDecode data. The loop variable is unsigned because a negative char would index before
// the table.
std::string hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) out += {digits[c >> 4], digits[c & 15]};
  return out + ">";
}

// Run-length data for `bytes` zeros: 128 zeros per two bytes.
std::string run_length(std::size_t bytes) {
  std::string out;
  // A length byte of 129 repeats the next byte 257 - 129 = 128 times, and a lone 128 ends the
  // data. For 2 << 20 zeros that is 16384 pairs plus the end byte, 32769 bytes; a remainder below
  // 128 is dropped.
  for (std::size_t i = 0; i < bytes / 128; ++i) out += {char(129), char(0)};
  return out + char(128);
}

// A one-page deck whose objects follow the page tree (object 1 catalog, 2 pages, 3 page with
// content 4); `extra` are objects 5 on, written as they are.
std::string deck(const std::string& content_object, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 800 450] /Contents 4 0 R "
      "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
      content_object};
  objects.insert(objects.end(), extra.begin(), extra.end());
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object's text is added, because a cross-reference entry must point at the
    // object's own "N 0 obj" line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    // Each entry must be exactly 20 bytes, so the offset is padded to ten digits and the line ends
    // in a space and a newline. Object 1 starts right after the 9-byte header and gets "0000000009
    // 00000 n \n".
    out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string stream(const std::string& dict, const std::string& data) {
  // /Length counts the data alone, not the newline that precedes endstream.
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

const std::string kText = "BT /F1 24 Tf 60 380 Td (Hello) Tj ET\n";
// With the bounds below: twice what one stream may decode to.
const std::string kBig = std::string(2 << 20, ' ');

// Rewritten by the parser itself: encrypted (user password `user`), or with the objects packed
// into object streams and a cross-reference stream. Stream data are kept as they are.
std::string rewritten(const std::string& pdf, const char* user, bool object_streams) {
  QPDF source;
  source.processMemoryFile("fixture", pdf.data(), pdf.size());
  QPDFWriter writer(source);
  writer.setOutputMemory();
  // Left to its defaults, the writer could decode the filters and compress the data again, and a
  // case built with two layers would no longer test two.
  writer.setDecodeLevel(qpdf_dl_none);
  writer.setCompressStreams(false);
  if (object_streams) writer.setObjectStreamMode(qpdf_o_generate);
  // A null user leaves the file unencrypted, while an empty one encrypts it with a password that a
  // reader can supply without asking. The two must not be confused.
  if (user)
    writer.setR6EncryptionParameters(user, "owner", true, true, true, true, true, true,
                                     qpdf_r3p_full, true);
  writer.write();
  // The caller owns the returned buffer, hence the copy into a string and the delete. It can be
  // fetched only after write() has finished.
  Buffer* buffer = writer.getBuffer();
  std::string out(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  delete buffer;
  return out;
}

// The total is four times the single-stream bound, so streams that each pass can still fail
// together: six of 900 KiB make 5400 KiB against 4096 KiB.
const DecodeBounds kBounds{
    .stream_bytes = 1 << 20, .total_bytes = 4 << 20, .time = std::chrono::seconds(10)};

Verdict judged(const std::string& pdf, const DecodeBounds& bounds = kBounds) {
  return judge({reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()}, -1, bounds);
}

TEST(PdfDecoding, VerdictsOnTheWaysAFilterIsWritten) {
  // After one layer is undone the data are still only a few kilobytes, far within the bound. Only
  // a judge that follows both layers sees the 2 MiB and answers StreamTooLarge.
  const std::string twice = deflated(deflated(kBig));
  const std::string padding = "/Padding (" + std::string(8192, 'x') + ")";
  struct Case {
    const char* name;
    std::string pdf;
    Verdict verdict;
  } cases[] = {
      {"plain deck", deck(stream("/Filter /FlateDecode", deflated(kText))), Verdict::Readable},
      {"big but within the bound",
       deck(stream("/Filter /FlateDecode", deflated(std::string(900 << 10, ' ')))),
       Verdict::Readable},
      {"one Flate layer", deck(stream("/Filter /FlateDecode", deflated(kBig))),
       Verdict::StreamTooLarge},
      {"two layers", deck(stream("/Filter [/FlateDecode /FlateDecode]", twice)),
       Verdict::StreamTooLarge},
      {"filter array an indirect object",
       deck(stream("/Filter 5 0 R", twice), {"[/FlateDecode /FlateDecode]"}),
       Verdict::StreamTooLarge},
      {"another filter first",
       deck(stream("/Filter [/ASCIIHexDecode /FlateDecode /FlateDecode]", hex(twice))),
       Verdict::StreamTooLarge},
      {"escaped name", deck(stream("/Filter [/Fl#61teDecode /FlateDecode]", twice)),
       Verdict::StreamTooLarge},
      {"abbreviated name", deck(stream("/Filter /Fl", deflated(kBig))), Verdict::StreamTooLarge},
      {"filter far before the dictionary's end",
       deck(stream("/Filter [/FlateDecode /FlateDecode] " + padding, twice)),
       Verdict::StreamTooLarge},
      {"length an indirect object",
       deck("<< /Filter /FlateDecode /Length 5 0 R >>\nstream\n" + deflated(kBig) + "\nendstream",
            {std::to_string(deflated(kBig).size())}),
       Verdict::StreamTooLarge},
      {"run-length under Flate",
       deck(stream("/Filter [/FlateDecode /RunLengthDecode]", deflated(run_length(2 << 20)))),
       Verdict::StreamTooLarge},
      {"Flate before a picture codec",
       deck(stream("/Filter [/FlateDecode /DCTDecode]", deflated(kBig)), {}),
       Verdict::StreamTooLarge},
      {"a picture of a billion pixels",
       deck(stream("/Filter /FlateDecode", deflated(kText)),
            {stream(
                "/Type /XObject /Subtype /Image /Width 40000 /Height 40000 /ColorSpace /DeviceGray "
                "/BitsPerComponent 8 /Filter /DCTDecode",
                "not a picture")}),
       Verdict::StreamTooLarge},
      {"a predictor row of gigabytes",
       deck(stream("/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4000000000 >>",
                   deflated(kText))),
       Verdict::StreamTooLarge},
      {"a stream no page uses",
       deck(stream("", kText), {stream("/Filter /FlateDecode", deflated(kBig))}),
       Verdict::StreamTooLarge},
      {"streams each within, together beyond",
       deck(stream("/Filter /FlateDecode", deflated(kText)),
            std::vector<std::string>(
                6, stream("/Filter /FlateDecode", deflated(std::string(900 << 10, 'a'))))),
       Verdict::TotalTooLarge},
      {"encrypted, empty user password",
       rewritten(deck(stream("/Filter /FlateDecode", deflated(kBig))), "", false),
       Verdict::StreamTooLarge},
      {"encrypted, plain deck",
       rewritten(deck(stream("/Filter /FlateDecode", deflated(kText))), "", false),
       Verdict::Readable},
      {"user password", rewritten(deck(stream("", kText)), "secret", false),
       Verdict::NeedsPassword},
      {"object and cross-reference streams",
       rewritten(deck(stream("/Filter [/FlateDecode /FlateDecode]", twice)), nullptr, true),
       Verdict::StreamTooLarge},
      {"only a header", "%PDF-1.7\n%%EOF\n", Verdict::Unreadable},
      {"no pages",
       "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids "
       "[] /Count 0 >> endobj\n"
       "trailer << /Root 1 0 R >>\n%%EOF\n",
       Verdict::Unreadable},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(judged(c.pdf), c.verdict) << c.name;
}

TEST(PdfDecoding, StopsAtItsTimeBound) {
  // Only the time differs from the usual bounds, and the same deck is Readable under those, so the
  // verdict can come from nothing but the clock.
  DecodeBounds none = kBounds;
  none.time = std::chrono::milliseconds(0);
  EXPECT_EQ(judged(deck(stream("/Filter /FlateDecode", deflated(kText))), none), Verdict::TooSlow);
}

// The real bound over a deck of 14 KB whose one content stream inflates to 4 GiB: decoding stops
// at the bound in a child process, and the verdict reaches the caller as a refusal.
TEST(PdfDecoding, RefusesAnInflateBombInAChildProcess) {
  // One fully flushed raw block of 1 MiB of zeros, repeated 4096 times inside one zlib wrapper:
  // 4 GiB built without compressing them, squeezed by an outer layer to a few KB.
  std::string zeros(1 << 20, '\0');
  // The value initialisation matters: null allocator fields make zlib use its own allocation
  // functions.
  z_stream z{};
  // Negative window bits ask for raw deflate without header or checksum, which lets the output be
  // repeated inside a single wrapper.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string block(compressBound(zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = zeros.size();
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = block.size();
  // A full flush ends on a byte boundary, forgets earlier data and does not mark the block as
  // last. Each copy therefore decodes to the same 1 MiB wherever it is placed.
  deflate(&z, Z_FULL_FLUSH);
  block.resize(block.size() - z.avail_out);
  deflateEnd(&z);
  const std::uint64_t total = std::uint64_t{1} << 32;
  // Over zeros the low Adler-32 sum stays 1 and the high sum grows by 1 per byte, modulo 65521.
  // For 2^32 bytes the high half is 225, which gives 0x00e10001.
  const std::uint32_t adler = static_cast<std::uint32_t>(((total % 65521) << 16) | 1);
  std::string inner = "\x78\xda";
  for (int i = 0; i < 4096; ++i) inner += block;
  // An empty final block, needed because none of the copies ends the deflate data. The explicit
  // length keeps the zero byte, at which a plain literal would stop.
  inner += std::string("\x03\x00", 2);
  // The zlib trailer stores the checksum with its highest byte first: 00 e1 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) inner += char((adler >> shift) & 0xff);
  const std::string pdf = deck(stream("/Filter [/FlateDecode /FlateDecode]", deflated(inner)));
  // Guards the fixture itself: were the outer layer to squeeze badly, the test would no longer
  // show a small file with a huge content.
  ASSERT_LT(pdf.size(), 64u << 10);
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(pdf.data()),
                                            pdf.size()};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(judge_isolated(bytes, -1), Verdict::StreamTooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto refused = safe_to_read(bytes, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "无法读取该 PDF，请检查文件或密码保护");
  // A file the parser cannot open is left to the reader.
  const std::string header = "%PDF-1.7\n%%EOF\n";
  EXPECT_TRUE(
      safe_to_read({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()}, -1));
}

}  // namespace
}  // namespace zemta::pdf

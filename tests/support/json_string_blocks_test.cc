// The block string loops against the exact per-character code they fall back to: the
// UTF-8 range check (through the dispatcher and each kernel), the reader's string
// scan, the writer's escaper and the decoder, over a table of edge inputs placed at
// every block border and a seeded random sweep.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/support/json.h"
#include "sdk/support/json_scan.h"
#include "sdk/support/utf8.h"
#include "sdk/support/utf8_check.h"
#include "tests/support/scanned_string.h"

namespace orvane::json {
namespace {

// What the range check must say, from the exact decoder.
unsigned ExactRange(std::string_view s) {
  unsigned found = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t cp = utf8::Decode(s, i, len);
    if (cp == utf8::kInvalid) return utf8::kRangeInvalid;
    if (cp == 0x2028 || cp == 0x2029) found |= utf8::kRangeSeparator;
    i += len;
  }
  return found;
}

void ExpectAllKernelsAgree(std::string_view s) {
  const unsigned want = ExactRange(s);
  EXPECT_EQ(utf8::CheckRange(s.data(), s.size()), want);
  EXPECT_EQ(utf8::CheckRangeScalar(s.data(), s.size()), want);
  if (utf8::HasAvx2Kernel()) {
    EXPECT_EQ(utf8::CheckRangeAvx2(s.data(), s.size()), want);
  }
}

// Sequences that matter to a check by lookups of adjacent bytes: each kind of lead
// byte, cut sequences, overlong forms, surrogates, values past U+10FFFF, stray
// continuations, and the two characters the writer escapes.
const std::vector<std::string>& EdgeSequences() {
  static const std::vector<std::string> v = {
      "a",
      "\x7f",
      std::string(1, '\0'),
      "\xc2\x80",
      "\xdf\xbf",
      "\xc3\xa9",
      "\xe0\xa0\x80",
      "\xe1\x80\x80",
      "\xec\xbf\xbf",
      "\xed\x9f\xbf",
      "\xee\x80\x80",
      "\xef\xbf\xbf",
      "\xf0\x90\x80\x80",
      "\xf1\x80\x80\x80",
      "\xf3\xbf\xbf\xbf",
      "\xf4\x8f\xbf\xbf",
      "\xf0\x9f\x98\x80",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xe2\x80\xa7",
      "\xe2\x80\xaa",
      "\xe2\x81\xa8",
      // invalid
      "\x80",
      "\xbf",
      "\xc0\x80",
      "\xc1\xbf",
      "\xe0\x80\x80",
      "\xe0\x9f\xbf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xf0\x80\x80\x80",
      "\xf0\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",
      "\xc3",
      "\xe2\x82",
      "\xe6",
      "\xf0\x9f\x98",
      "\xf0\x9f",
      "\xf0",
      "\xc3\xa9\xa9",
      "\xe2\x82\xac\x80",
      "\xc3\x41",
      "\xe2\x41\x80",
      "\xf0\x9f\x41\x80",
  };
  return v;
}

TEST(Utf8RangeCheck, EdgeSequencesAtEveryBlockBorder) {
  // Each sequence placed so that it starts or ends at the borders of 16-, 32- and
  // 64-byte blocks, alone, before a valid character and at the end of the range.
  for (const std::string& seq : EdgeSequences()) {
    for (std::size_t at : {0, 1, 13, 14, 15, 16, 17, 29, 30, 31, 32, 33, 61, 62, 63, 64, 65, 95, 127, 128}) {
      for (const char* after :
           {"", "b", "\xc3\xa9", "\xe6\x97\xa5xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
        const std::string s = std::string(at, 'x') + seq + after;
        SCOPED_TRACE(::testing::Message() << "at " << at << " len " << s.size());
        ExpectAllKernelsAgree(s);
        // A multi-byte text before it keeps the kernels off their ASCII shortcut.
        std::string m;
        while (m.size() + 3 <= at) m += "\xe6\x97\xa5";
        m.append(at - m.size(), 'y');
        ExpectAllKernelsAgree(m + seq + after);
      }
    }
  }
}

TEST(Utf8RangeCheck, SeparatorSplitAcrossBlocks) {
  for (std::size_t at = 0; at < 140; ++at) {
    for (std::string_view sep : {"\xe2\x80\xa8", "\xe2\x80\xa9"}) {
      std::string s(at, 'x');
      s += sep;
      s += std::string(70, 'z');
      SCOPED_TRACE(at);
      ExpectAllKernelsAgree(s);
      ExpectAllKernelsAgree(std::string_view(s).substr(0, at + 3));
      ExpectAllKernelsAgree(std::string_view(s).substr(0, at + 2));  // cut: invalid
    }
  }
}

// Random text built from pieces: mostly valid characters of each length, with now
// and then a piece the check must catch.
std::string RandomText(std::mt19937& rng, std::size_t pieces, const std::vector<std::string>& parts) {
  std::string s;
  for (std::size_t k = 0; k < pieces; ++k) s += parts[rng() % parts.size()];
  return s;
}

TEST(Utf8RangeCheck, RandomSweepAgreesWithTheDecoder) {
  std::mt19937 rng(20270102);
  const std::vector<std::string>& edges = EdgeSequences();
  const std::vector<std::string> good = {
      "a", "bc", " ", "\xc3\xa9", "\xd0\x96", "\xe6\x97\xa5", "\xea\xb0\x80", "\xf0\x9f\x98\x80", "\xe2\x80\x94",
      "<", "&"};
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> parts = good;
    // One round in four is all valid; the others mix in one or more edge pieces.
    if (round % 4) {
      for (int e = 0; e < 1 + round % 3; ++e) parts.push_back(edges[rng() % edges.size()]);
    }
    const std::string s = RandomText(rng, rng() % 120, parts);
    SCOPED_TRACE(round);
    ExpectAllKernelsAgree(s);
  }
}

// Runs `check` with each copy of the block loops this processor can run.
template <class F>
void ForEachBlockKernel(F&& check) {
  scan::UseSse2Blocks(true);
  {
    SCOPED_TRACE("SSE2 blocks");
    check();
  }
  scan::UseSse2Blocks(false);
  if (scan::Avx2BlocksChosen()) {
    SCOPED_TRACE("AVX2 blocks");
    check();
  }
}

// The reader's scan as it was: one character at a time past every stop.
Error ExactScan(std::string_view s, std::size_t& pos, std::uint8_t& flags) {
  flags = 0;
  const std::size_t i = scan::FindStringStop(s.data(), pos + 1, s.size(), flags);
  return scan::ScanStringExact(s, pos, i, flags);
}

void ExpectScanAgreesOnce(const std::string& text) {
  std::size_t want_pos = 0, got_pos = 0;
  std::uint8_t want_flags = 0, got_flags = 0;
  const Error want = ExactScan(text, want_pos, want_flags);
  const Error got = scan::ScanString(text, got_pos, got_flags);
  ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
  if (want) {
    EXPECT_EQ(got.Message(), want.Message());
    const auto* wo = As<SyntaxOffset>(want);
    const auto* go = As<SyntaxOffset>(got);
    ASSERT_EQ(go != nullptr, wo != nullptr);
    if (wo) {
      EXPECT_EQ(go->offset, wo->offset);
    }
    return;
  }
  EXPECT_EQ(got_pos, want_pos);
  EXPECT_EQ(got_flags, want_flags);
  // The block scan itself, wherever it takes the string, gives what the exact one does.
  std::uint8_t f = 0;
  const std::size_t first = scan::FindStringStop(text.data(), 1, text.size(), f);
  std::size_t pos = 0;
  if (first < text.size() && scan::ScanStringBlocks(text.data(), text.size(), first, pos, f)) {
    EXPECT_EQ(pos, want_pos);
    EXPECT_EQ(f, want_flags);
  }
}

void ExpectScanAgrees(const std::string& text) {
  ForEachBlockKernel([&] { ExpectScanAgreesOnce(text); });
}

// Pieces of string bodies, including escapes, stops and invalid text.
const std::vector<std::string>& BodyPieces() {
  static const std::vector<std::string> v = {
      "plain text ",
      "\xc3\xa9",
      "\xe6\x97\xa5\xe6\x9c\xac",
      "\xf0\x9f\x98\x80",
      "\xd0\x9f\xd1\x80",
      "<",
      ">",
      "&",
      "\\n",
      "\\t",
      "\\\"",
      "\\\\",
      "\\/",
      "\\u00e9",
      "\\ud83d\\ude00",
      "\\u003C",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\x01",
      "\x1f",
      "\\x",
      "\\u12G4",
      "\\u12",
      "\"",
      "\\",
  };
  return v;
}

TEST(JsonStringBlocks, ScanAgreesWithTheExactScanAtBlockBorders) {
  // Each piece after a lead of every length, so that escapes and characters straddle
  // the borders of the 64-byte blocks; followed by more text or by the text's end.
  for (const std::string& piece : BodyPieces()) {
    for (std::size_t lead = 0; lead <= 140; ++lead) {
      std::string body;
      while (body.size() + 3 <= lead) body += "\xe6\x97\xa5";
      body.append(lead - body.size(), 'a');
      body += piece;
      for (const char* tail : {"\"", "tail \xc3\xa9 < text\"",
                               "\",\"k\":1}                                                                      "}) {
        const std::string text = "\"" + body + tail;
        SCOPED_TRACE(::testing::Message() << "lead " << lead << ": " << text);
        ExpectScanAgrees(text);
        ExpectScanAgrees(text.substr(0, text.size() - 1));  // a cut text
      }
    }
  }
}

TEST(JsonStringBlocks, ScanRandomSweep) {
  std::mt19937 rng(7);
  const std::vector<std::string>& pieces = BodyPieces();
  std::vector<std::string> valid(pieces.begin(), pieces.begin() + 16);
  for (int round = 0; round < 3000; ++round) {
    // Most strings are well formed (those are the ones the block scan keeps); some
    // hold one bad piece.
    std::vector<std::string> parts = valid;
    if (round % 3 == 0) parts.push_back(pieces[rng() % pieces.size()]);
    std::string text = "\"" + RandomText(rng, rng() % 90, parts) + "\"";
    text.append(rng() % 100, ' ');
    SCOPED_TRACE(::testing::Message() << round << ": " << text);
    ExpectScanAgrees(text);
  }
}

// The writer's output as it must be, one character at a time: `raw` keeps the escapes
// of a valid string's inside.
std::string ExactEscape(std::string_view s, bool raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && raw) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t cp = utf8::Decode(s, i, len);
    if (cp == utf8::kInvalid) out += "\\ufffd";
    else if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void ExpectWriterAgreesOnce(const std::string& s) {
  std::string quoted;
  AppendQuoted(quoted, s);
  EXPECT_EQ(quoted, "\"" + ExactEscape(s, false) + "\"");
  std::string room(StringBodyRoom(s.size()), '\0');
  char* end = WriteStringBody(room.data(), s);
  EXPECT_EQ(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())), ExactEscape(s, false));
}

void ExpectWriterAgrees(const std::string& s) {
  ForEachBlockKernel([&] { ExpectWriterAgreesOnce(s); });
}

// Text as the bench's conversations hold it: every kind of character with escapes
// and < > & every few dozen bytes.
std::string Conversation(std::mt19937& rng, std::size_t bytes, const std::vector<std::string>& extra) {
  std::vector<std::string> parts = {"word ",
                                    "\xc3\xa9t\xc3\xa9 ",
                                    "\xe6\x97\xa5\xe6\x9c\xac",
                                    "\xd0\x9f\xd1\x80\xd0\xb8 ",
                                    "\xf0\x9f\x98\x80",
                                    "<",
                                    ">",
                                    "&",
                                    "\"",
                                    "\\",
                                    "\n",
                                    "\t",
                                    "\x01"};
  parts.insert(parts.end(), extra.begin(), extra.end());
  std::string s;
  while (s.size() < bytes) s += parts[rng() % parts.size()];
  return s;
}

TEST(JsonStringBlocks, WriterEscapesAsTheExactPathAtBlockBorders) {
  for (const std::string& seq : EdgeSequences()) {
    for (std::size_t lead = 0; lead <= 140; lead += 1) {
      std::string s;
      while (s.size() + 2 <= lead) s += "\xc3\xa9";
      s.append(lead - s.size(), '<');
      s += seq;
      s += "\"tail\\ \xe6\x97\xa5 more text past one block of sixty-four bytes &&&&";
      SCOPED_TRACE(::testing::Message() << "lead " << lead);
      ExpectWriterAgrees(s);
      ExpectWriterAgrees(s.substr(0, lead + seq.size()));
    }
  }
}

TEST(JsonStringBlocks, WriterRandomSweepAndLongTexts) {
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> extra;
    if (round % 3 == 0) extra.push_back(EdgeSequences()[rng() % EdgeSequences().size()]);
    const std::string s = Conversation(rng, rng() % 400, extra);
    SCOPED_TRACE(round);
    ExpectWriterAgrees(s);
  }
  // Texts longer than the writer's 16 KiB blocks: their borders cut characters.
  for (std::size_t bytes : {16383, 16384, 16385, 40000, 70001}) {
    for (int k = 0; k < 4; ++k) {
      std::string s = Conversation(rng, bytes, {});
      s.resize(bytes);
      // Cut characters at the 16 KiB borders (and the text's end, where it is invalid).
      SCOPED_TRACE(::testing::Message() << bytes << "/" << k);
      ExpectWriterAgrees(s);
      ExpectWriterAgrees(std::string(k, 'x') + s);
    }
  }
}

TEST(JsonStringBlocks, CompactKeepsEscapesAsTheExactPath) {
  // A value's strings re-escaped with their escapes kept: an escaped quote or
  // backslash right at a block border, and a kept escape cut by a 16 KiB border.
  std::mt19937 rng(5);
  for (std::size_t lead = 0; lead <= 140; ++lead) {
    for (const char* esc : {"\\\"", "\\\\", "\\u00e9", "\\n", "\xe2\x80\xa8", "\xff"}) {
      std::string body;
      while (body.size() + 3 <= lead) body += "\xe6\x97\xa5";
      body.append(lead - body.size(), '&');
      body += esc;
      body += " and a tail that is more than sixty-four bytes long, with < and \\\" in it";
      ForEachBlockKernel([&] {
        std::string out;
        ASSERT_FALSE(AppendCompact(out, "[\"" + body + "\"]"));
        EXPECT_EQ(out, "[\"" + ExactEscape(body, true) + "\"]") << "lead " << lead;
      });
    }
  }
  for (std::size_t bytes : {16383, 16384, 16385, 50000}) {
    std::string body;
    std::vector<std::string> parts = {"w ", "\xe6\x97\xa5", "\\\"", "\\\\", "\\u00e9", "<", "\xc3\xa9"};
    while (body.size() < bytes) body += parts[rng() % parts.size()];
    ForEachBlockKernel([&] {
      std::string out;
      ASSERT_FALSE(AppendCompact(out, "\"" + body + "\""));
      EXPECT_EQ(out, "\"" + ExactEscape(body, true) + "\"") << bytes;
    });
  }
}

TEST(JsonStringBlocks, DecodeAgreesWithScanAndDecode) {
  // Long bodies, which the decoder checks for UTF-8 in one go: the outcome and text
  // are those of the scan and the tree's decoding (appended after what was there,
  // with each copy of its loop).
  std::mt19937 rng(3);
  const std::vector<std::string>& pieces = BodyPieces();
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> parts(pieces.begin(), pieces.begin() + 16);
    if (round % 2) parts.push_back(pieces[rng() % pieces.size()]);
    const std::string body = RandomText(rng, 20 + rng() % 60, parts);
    std::uint8_t flags = 0;
    const StringBody want = ScanVerdict(body, flags);
    std::string out = "left over";
    const StringBody got = DecodeStringBody(body, out);
    SCOPED_TRACE(::testing::Message() << round << ": " << body);
    EXPECT_EQ(got, want);
    if (want == StringBody::kDecoded) {
      ForEachBlockKernel([&] {
        std::string want = "kept ";
        AppendDecodedString(body, flags, want);
        EXPECT_EQ("kept " + out, want);
      });
    }
  }
}

}  // namespace
}  // namespace orvane::json

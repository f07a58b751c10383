// A 'moov' whose header is stored compressed ('cmov' holding 'dcom' and
// 'cmvd') is inflated into a memory stream, and the atom reads from there.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "parser/AtomReader.h"
#include "parser/DescriptionAtoms.h"
#include "parser/MemoryStream.h"

namespace {

constexpr uint32_t kInflateStep = 1000;

// Inflates the whole input; empty on a zlib error or when the output would
// pass kMaxInflatedMovieHeader. A stream that ends early gives what was
// inflated so far.
std::vector<uint8_t> Inflate(std::vector<uint8_t>& input) {
  std::vector<uint8_t> output;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return output;
  z.next_in = input.data();
  z.avail_in = static_cast<uInt>(input.size());
  size_t produced = 0;
  for (;;) {
    try {
      // The buffer doubles as it fills, but never beyond the limit and one
      // step: the largest block is the limit, not twice it.
      if (produced + kInflateStep > output.capacity())
        output.reserve(std::min<size_t>(std::max<size_t>(2 * output.capacity(), produced + kInflateStep),
                                        kMaxInflatedMovieHeader + kInflateStep));
      output.resize(produced + kInflateStep);
    } catch (const std::bad_alloc&) {
      output.clear();
      break;
    }
    z.next_out = output.data() + produced;
    z.avail_out = kInflateStep;
    const int result = inflate(&z, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) {
      output.clear();
      break;
    }
    produced = z.total_out;
    if (produced > kMaxInflatedMovieHeader) {
      output.clear();
      break;
    }
    if (z.avail_out != 0 || z.avail_in == 0 || result == Z_STREAM_END) {
      output.resize(produced);
      break;
    }
  }
  inflateEnd(&z);
  return output;
}

// Inflates the compressed header of 'cmov' ('dcom' naming zlib, 'cmvd'
// holding the data); empty when there is none or it cannot be inflated.
std::vector<uint8_t> InflateCompressedHeader(CAtom* moov) {
  CAtom* cmov = moov->FindChild("cmov"_4cc);
  if (!cmov) return {};
  auto* dcom = dynamic_cast<CDcomAtom*>(cmov->FindChild("dcom"_4cc));
  CAtom* cmvd = cmov->FindChild("cmvd"_4cc);
  if (!dcom || dcom->GetCompressor() != "zlib"_4cc || !cmvd) return {};

  // The body of 'cmvd' is the inflated size (not trusted) and the zlib stream.
  const uint64_t skip = uint64_t{cmvd->GetHeaderSize()} + 4;
  auto compressedLength = static_cast<uint32_t>(cmvd->GetSize() > skip ? cmvd->GetSize() - skip : 0);
  // No more than the stream holds after the data's start, whatever the atom claims.
  const uint64_t streamSize = cmvd->GetByteStream()->GetSize();
  const uint64_t dataStart = cmvd->GetOffset() + skip;
  const uint64_t available = streamSize > dataStart ? streamSize - dataStart : 0;
  if (compressedLength > available) compressedLength = static_cast<uint32_t>(available);
  std::vector<uint8_t> input;
  if (!ResizeTable(&input, compressedLength)) return {};
  uint32_t got = compressedLength;
  cmvd->ReadData(input.data(), skip, &got);
  input.resize(got);
  return Inflate(input);
}

}  // namespace

// A 'moov' without a compressed header, or with one that cannot be
// inflated, keeps its children as they are.
std::unique_ptr<CMoovAtom> CMoovAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CMoovAtom> atom(new (std::nothrow) CMoovAtom(place));
  RCHECK(atom);
  std::vector<uint8_t> inflated = InflateCompressedHeader(atom.get());
  if (inflated.empty()) return atom;

  int32_t status = ParseOk;
  auto memory = std::make_unique<CMemoryStream>(inflated.data(), static_cast<uint32_t>(inflated.size()), &status);
  RCHECK(status >= 0);
  CByteStream* stream = place.stream;
  RCHECK(stream->GetOwner());
  memory->SetUnitLock(stream->GetUnitLock());
  CMemoryStream* registered = memory.get();
  stream->GetOwner()->AddStream(memory.release(), &status);
  if (status < 0) {
    delete registered;
    return nullptr;
  }
  atom->Rebase(inflated.size(), static_cast<uint32_t>(inflated.size()), 0, registered);
  return atom;
}

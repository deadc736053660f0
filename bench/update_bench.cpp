// The update framework's work after a download: verifying the Ed25519
// signature of a 50 MiB update archive and unpacking it into a staging folder.
#include "ui/platform/update_steps.h"
#include "ui/platform/update_test_support.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

namespace {

namespace fs = std::filesystem;
namespace fw = tarvell::ui::update_fw;
namespace ut = tarvell::ui::update_testing;

// 50 files of 1 MiB that do not compress, so the archive is about 50 MiB.
std::string fifty_mib_archive() {
  auto entries = ut::bundle_entries("1.2.0", "#!/bin/sh\n");
  // Xorshift state has to start non-zero, since zero would stay zero and fill every blob with
  // compressible zeros. The fixed seed gives the same blobs on each run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 50; ++i) {
    std::string data(1 << 20, '\0');
    // Each step writes 8 bytes, and 1 << 20 divides by 8, so the last copy starts at 1,048,568 and
    // ends exactly at the buffer's end.
    for (std::size_t j = 0; j < data.size(); j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&data[j], &x, 8);
    }
    entries.push_back(ut::file("Tarvell.app/Contents/Resources/blob" + std::to_string(i), std::move(data)));
  }
  return ut::make_tar_gz(entries);
}

// A signed archive on disk, as the download leaves it.
struct Downloaded {
  ut::TempDir tmp;
  ut::Keys keys;
  // Members initialise in declaration order: the signature needs keys and archive, and path needs
  // tmp, so keep them above.
  std::string archive = fifty_mib_archive();
  std::string signature = keys.sign_b64(archive);
  fs::path path = tmp / "update.tar.gz";
  Downloaded() { ut::write_file(path, archive); }
};

void BM_VerifyAndUnpack50MiB(benchmark::State& state) {
  Downloaded d;
  ut::TempDir& tmp = d.tmp;
  const std::string& archive = d.archive;
  int n = 0;
  for (auto _ : state) {
    // Each pass unpacks into a new, empty folder, and making it stays outside the measured time.
    state.PauseTiming();
    const fs::path staging = tmp / ("staging" + std::to_string(n++));
    fs::create_directories(staging);
    state.ResumeTiming();
    auto mapped = fw::MappedFile::open(d.path);
    if (!mapped || !fw::verify_signature(mapped->bytes(), d.keys.public_b64(), d.signature)) {
      state.SkipWithError("signature");
      break;
    }
    // Unpacking reads the same mapping that was just verified, so mapped must outlive this call.
    auto unpacked = fw::unpack_bundle(mapped->bytes(), staging, "tarvell");
    if (!unpacked) {
      state.SkipWithError(unpacked.error().c_str());
      break;
    }
    // Deleting here, untimed, keeps unpacked copies from piling up on disk across iterations.
    state.PauseTiming();
    fs::remove_all(staging);
    state.ResumeTiming();
  }
  // Throughput counts compressed archive bytes, not the unpacked size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(archive.size()));
  state.counters["archive_MiB"] = static_cast<double>(archive.size()) / (1 << 20);
}
BENCHMARK(BM_VerifyAndUnpack50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times mapping and verification alone; the gap to BM_VerifyAndUnpack50MiB is roughly the cost of
// unpacking.
void BM_Verify50MiB(benchmark::State& state) {
  Downloaded d;
  for (auto _ : state) {
    auto mapped = fw::MappedFile::open(d.path);
    benchmark::DoNotOptimize(mapped && fw::verify_signature(mapped->bytes(), d.keys.public_b64(), d.signature));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.archive.size()));
}
BENCHMARK(BM_Verify50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

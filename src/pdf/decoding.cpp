#include "pdf/decoding.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFStreamFilter.hh>

namespace zemta::pdf {
namespace {

using Clock = std::chrono::steady_clock;

struct Walk {
  const DecodeBounds& bounds;
  Clock::time_point deadline;
  std::uint64_t total = 0;
  std::optional<Verdict> stop;

  bool late() {
    if (!stop && Clock::now() > deadline) stop = Verdict::TooSlow;
    return stop.has_value();
  }
};

// Thrown by the sink to end a stream's decoding; not a std::exception, so that the parser's own
// handlers of decoding failures let it through. Whether or not they do, `Walk::stop` holds why.
struct Stopped {};

// The end of every stream's decoding: counts what comes and keeps none of it.
class Counter final : public Pipeline {
 public:
  explicit Counter(Walk& walk) : Pipeline("decoded size", nullptr), walk_(walk) {}

  void write(unsigned char const*, size_t length) override {
    if (walk_.stop) throw Stopped{};
    bytes_ += length;
    walk_.total += length;
    if (bytes_ > walk_.bounds.stream_bytes)
      walk_.stop = Verdict::StreamTooLarge;
    else if (walk_.total > walk_.bounds.total_bytes)
      walk_.stop = Verdict::TotalTooLarge;
    // Some decoders hand on a byte at a time: the clock is read every so many writes.
    if ((walk_.stop || ++writes_ % 1024 == 0) && walk_.late()) throw Stopped{};
  }
  void finish() override {}

 private:
  Walk& walk_;
  std::uint64_t bytes_ = 0;
  std::uint64_t writes_ = 0;
};

// Pictures' own codecs are passed over: their data reach the sink as they are, after the
// general filters before them are decoded. What a picture draws to is bounded by its size.
class PassedOver final : public QPDFStreamFilter {
 public:
  bool setDecodeParms(QPDFObjectHandle) override { return true; }
  Pipeline* getDecodePipeline(Pipeline* next) override { return next; }
  bool isSpecializedCompression() override { return true; }
};

void pass_over_picture_codecs() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name :
         {"/DCTDecode", "/DCT", "/JPXDecode", "/JBIG2Decode", "/CCITTFaxDecode", "/CCF"})
      QPDF::registerStreamFilter(name, [] { return std::make_shared<PassedOver>(); });
  });
}

std::uint64_t number(QPDFObjectHandle object, std::uint64_t absent) {
  if (object.isInteger()) return object.getIntValue() < 0 ? 0 : object.getIntValue();
  if (object.isReal()) return static_cast<std::uint64_t>(std::max(0.0, object.getNumericValue()));
  return absent;
}

// Products of file-given numbers, saturated instead of wrapping.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// What a stream makes the reader hold before it decodes a byte: a predictor's row, and the
// pixels (four bytes each) a picture draws to.
bool holds_too_much(QPDFObjectHandle dict, std::uint64_t bound) {
  if (dict.getKey("/Subtype").isNameAndEquals("/Image") &&
      times(times(number(dict.getKey("/Width"), 0), number(dict.getKey("/Height"), 0)), 4) > bound)
    return true;
  QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  std::vector<QPDFObjectHandle> all =
      parms.isArray() ? parms.getArrayAsVector() : std::vector<QPDFObjectHandle>{parms};
  for (QPDFObjectHandle& each : all) {
    if (!each.isDictionary() || number(each.getKey("/Predictor"), 1) < 2) continue;
    std::uint64_t bits =
        times(times(number(each.getKey("/Columns"), 1), number(each.getKey("/Colors"), 1)),
              number(each.getKey("/BitsPerComponent"), 8));
    if (bits / 8 > bound) return true;
  }
  return false;
}

bool filtered(QPDFObjectHandle dict) {
  QPDFObjectHandle filter = dict.getKey("/Filter");
  return filter.isName() || (filter.isArray() && filter.getArrayNItems() > 0);
}

Verdict walk_streams(QPDF& file, const DecodeBounds& bounds) {
  Walk walk{bounds, Clock::now() + bounds.time};
  if (QPDFPageDocumentHelper(file).getAllPages().empty()) return Verdict::Unreadable;
  for (QPDFObjectHandle& object : file.getAllObjects()) {
    if (walk.late()) break;
    if (!object.isStream()) continue;
    QPDFObjectHandle dict = object.getDict();
    if (holds_too_much(dict, bounds.stream_bytes)) return Verdict::StreamTooLarge;
    // Unfiltered data (decrypted, where the file is encrypted) is no bigger than the file.
    if (!filtered(dict)) continue;
    Counter counter(walk);
    try {
      // Decoded as far as the parser can; what it cannot decode reaches the sink as it is.
      object.pipeStreamData(&counter, 0, qpdf_dl_all, true, false);
    } catch (const Stopped&) {
    }
    if (walk.stop) break;
  }
  return walk.stop.value_or(Verdict::Readable);
}

// The parser reads a descriptor through a stream of its own, so the caller's offset stays.
std::FILE* open_copy(int fd) {
  int copy = ::dup(fd);
  if (copy < 0) return nullptr;
  std::FILE* file = ::fdopen(copy, "rb");
  if (!file) ::close(copy);
  return file;
}

// The child's memory: what it shares with the parent at the fork, and this much more.
constexpr std::uint64_t kChildMemory = 1ull << 30;

void bound_child_memory() {
#if !defined(__SANITIZE_ADDRESS__)
  std::uint64_t pages = 0;
  if (std::ifstream statm("/proc/self/statm"); !(statm >> pages)) return;
  const std::uint64_t limit =
      pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + kChildMemory;
  rlimit bound{limit, limit};
  ::setrlimit(RLIMIT_AS, &bound);
#endif
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Readable:
      return "readable";
    case Verdict::NeedsPassword:
      return "needs a password";
    case Verdict::Unreadable:
      return "unreadable";
    case Verdict::StreamTooLarge:
      return "a stream decodes beyond its bound";
    case Verdict::TotalTooLarge:
      return "the streams decode beyond the file's bound";
    case Verdict::TooSlow:
      return "not decoded within the time bound";
  }
  return "unknown";
}

Verdict judge(std::span<const std::uint8_t> bytes, int fd, const DecodeBounds& bounds) {
  pass_over_picture_codecs();
  try {
    QPDF file;
    file.setSuppressWarnings(true);
    if (!bytes.empty()) {
      file.processMemoryFile("deck", reinterpret_cast<const char*>(bytes.data()), bytes.size(), "");
    } else {
      std::FILE* stream = open_copy(fd);
      if (!stream) return Verdict::Unreadable;
      file.processFile("deck", stream, true, "");
    }
    return walk_streams(file, bounds);
  } catch (const QPDFExc& failure) {
    return failure.getErrorCode() == qpdf_e_password ? Verdict::NeedsPassword : Verdict::Unreadable;
  } catch (const std::bad_alloc&) {
    return Verdict::StreamTooLarge;
  } catch (const std::exception&) {
    return Verdict::Unreadable;
  }
}

Verdict judge_isolated(std::span<const std::uint8_t> bytes, int fd, const DecodeBounds& bounds) {
  int verdict_pipe[2];
  if (::pipe2(verdict_pipe, O_CLOEXEC) != 0) return Verdict::Unreadable;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only this thread lives on in the child; it touches nothing of the parent's but the file.
    ::close(verdict_pipe[0]);
    bound_child_memory();
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(bounds.time).count();
    ::alarm(static_cast<unsigned>(seconds) + 2);
    auto verdict = static_cast<unsigned char>(Verdict::Unreadable);
    try {
      verdict = static_cast<unsigned char>(judge(bytes, fd, bounds));
    } catch (...) {
    }
    [[maybe_unused]] auto written = ::write(verdict_pipe[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(verdict_pipe[1]);
  if (child < 0) {
    ::close(verdict_pipe[0]);
    return Verdict::Unreadable;
  }
  // The child ends itself once its time is up; this wait is the last resort.
  pollfd ready{verdict_pipe[0], POLLIN, 0};
  const auto wait = bounds.time + std::chrono::seconds(4);
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  } while (polled < 0 && errno == EINTR);
  unsigned char verdict = 0xff;
  const bool answered = polled > 0 && ::read(verdict_pipe[0], &verdict, 1) == 1;
  ::close(verdict_pipe[0]);
  if (!answered) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (answered && verdict <= static_cast<unsigned char>(Verdict::TooSlow))
    return static_cast<Verdict>(verdict);
  // Ended by its alarm or by this wait, or by its memory bound where the parser does not
  // report running out.
  if (!answered && (polled == 0 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)))
    return Verdict::TooSlow;
  return Verdict::StreamTooLarge;
}

Result<void> safe_to_read(std::span<const std::uint8_t> bytes, int fd, const DecodeBounds& bounds) {
  const Verdict verdict = judge_isolated(bytes, fd, bounds);
  if (verdict == Verdict::Readable || verdict == Verdict::Unreadable) return {};
  return fail(AppError::invalid("无法读取该 PDF，请检查文件或密码保护"));
}

}  // namespace zemta::pdf

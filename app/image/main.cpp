// tkrb-image: builds merged firmware images and html or prompt packs, and
// installs an image on the simulated board of a board root, as the gateway
// would after a download.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board/ipc.h"
#include "board/sim/sim_board.h"
#include "mgmt/merge_install.h"
#include "platform/board_info.h"
#include "platform/bootenv.h"
#include "platform/console_channels.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  tkrb-image build [--revision N] [--work DIR] OUTPUT MEMBER...\n"
    "      MEMBER: TYPE:PATH[:gzip][:size=N][:tag=XXXX][:name=TEXT][:dev=BMAJ,BMIN,CMAJ,CMIN]\n"
    "      TYPE 0-11 (0 boot loader, 1 boot application, 4 html pack, 5 application,\n"
    "      6 /etc file, 7 /home file or module, 8 kernel, 9 script, 10 tar, 11 extra);\n"
    "      gzip: PATH is already a gzip stream, its unpacked size from its trailer\n"
    "      unless size= gives it; name= seeds the name field (types 6 and 7 take\n"
    "      PATH's last component); dev= the device numbers of a type-7 member.\n"
    "  tkrb-image pack [--prompt] DIR OUTPUT\n"
    "      an html pack (or a prompt pack) of the files of DIR.\n"
    "  tkrb-image install --root DIR [--delete] [--board CMD]... [--show CMD]... IMAGE\n"
    "      installs IMAGE (a file under DIR) on the simulated board of DIR;\n"
    "      --board runs a control command before, --show one after (its answer\n"
    "      printed after the messages); the last line is result=N.\n"
    "  tkrb-image --help\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool ParseUnsigned(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// The unpacked size a gzip file's trailer gives.
bool GzipTrailerSize(const std::string& path, std::uint32_t* size) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::uint8_t b[4];
  const bool ok = std::fseek(f, -4, SEEK_END) == 0 && std::fread(b, 1, 4, f) == 4;
  std::fclose(f);
  if (ok) *size = static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  return ok;
}

bool ParseMember(const std::string& spec, MergeList* list, int i) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t c = spec.find(':', at);
    parts.push_back(spec.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (c == std::string::npos) break;
    at = c + 1;
  }
  unsigned long type = 0;
  if (parts.size() < 2 || !ParseUnsigned(parts[0], 0xFFFF, &type) || parts[1].empty() || parts[1].size() > 255)
    return false;
  list->type[i] = static_cast<std::uint16_t>(type);
  std::memcpy(list->srcPath[i], parts[1].data(), parts[1].size());
  bool gzip = false, sized = false;
  std::uint32_t size = 0;
  std::uint8_t* seed = list->nameSeed[i];
  for (std::size_t k = 2; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    unsigned long v = 0;
    if (p == "gzip") {
      gzip = true;
    } else if (p.starts_with("size=") && ParseUnsigned(p.substr(5), 0xFFFFFFFF, &v)) {
      size = static_cast<std::uint32_t>(v);
      sized = true;
    } else if (p.starts_with("tag=") && p.size() <= 8) {
      std::memcpy(list->memberTag[i], p.data() + 4, p.size() - 4);
    } else if (p.starts_with("name=") && p.size() - 5 <= MERGE_NAME_SIZE) {
      std::memcpy(seed, p.data() + 5, p.size() - 5);
    } else if (p.starts_with("dev=")) {
      unsigned long d[4];
      std::size_t from = 4;
      for (int n = 0; n < 4; ++n) {
        const std::size_t comma = p.find(',', from);
        if ((comma == std::string::npos) != (n == 3)) return false;
        if (!ParseUnsigned(p.substr(from, comma == std::string::npos ? std::string::npos : comma - from), 255, &d[n]))
          return false;
        seed[16 + n] = static_cast<std::uint8_t>(d[n]);
        from = comma + 1;
      }
    } else {
      return false;
    }
  }
  if (gzip) {
    list->gzipFlag[i] = 1;
    if (!sized && !GzipTrailerSize(parts[1], &size)) return false;
    seed[16] = static_cast<std::uint8_t>(size >> 24);
    seed[17] = static_cast<std::uint8_t>(size >> 16);
    seed[18] = static_cast<std::uint8_t>(size >> 8);
    seed[19] = static_cast<std::uint8_t>(size);
  }
  return true;
}

int Build(int argc, char** argv) {
  auto list = std::make_unique<MergeList>();
  std::string work;
  int i = 0;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) return Usage();
    unsigned long v = 0;
    if (std::strcmp(argv[i], "--revision") == 0 && ParseUnsigned(argv[i + 1], 255, &v))
      list->revision = static_cast<std::uint8_t>(v);
    else if (std::strcmp(argv[i], "--work") == 0)
      work = argv[i + 1];
    else
      return Usage();
  }
  if (i >= argc || std::strlen(argv[i]) > 255) return Usage();
  std::strcpy(list->outPath, argv[i++]);
  int count = 0;
  for (; i < argc; ++i, ++count) {
    if (count >= MERGE_MAX_MEMBERS || !ParseMember(argv[i], list.get(), count)) {
      std::fprintf(stderr, "tkrb-image: bad member: %s\n", argv[i]);
      return 2;
    }
  }
  if (MakeMergeFile(list.get(), count, work.empty() ? nullptr : work.c_str()) != 1) {
    std::fprintf(stderr, "tkrb-image: the image was not built\n");
    return 1;
  }
  return 0;
}

// Console text of the library, as it comes.
class ConsoleDrain {
 public:
  ConsoleDrain() {
    chan_out_init();
    open_ = chan_out_open(0, 0, 16384, 0) == 0;
    if (open_) thread_ = std::thread([this] { Run(); });
  }
  ~ConsoleDrain() { Stop(); }
  void Stop() {
    if (!open_) return;
    stop_.store(true);
    thread_.join();
    Take();
    chan_out_close(0);
    open_ = false;
  }

 private:
  void Run() {
    while (!stop_.load()) {
      if (!Take()) usleep(1000);
    }
  }
  bool Take() {
    bool any = false;
    char text[16384 + 1];
    for (int n; (n = chan_out_read(0, text)) > 0;) {
      std::fwrite(text, 1, static_cast<std::size_t>(n), stdout);
      any = true;
    }
    std::fflush(stdout);
    return any;
  }
  bool open_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Install(int argc, char** argv) {
  std::string root, image;
  bool remove = false;
  std::vector<std::string> before, after;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--delete") remove = true;
    else if ((a == "--root" || a == "--board" || a == "--show") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--root") root = v;
      else if (a == "--board") before.push_back(v);
      else after.push_back(v);
    } else if (image.empty() && !a.starts_with("--")) image = a;
    else return Usage();
  }
  if (root.empty() || image.empty()) return Usage();
  std::error_code ec;
  const auto rootAbs = std::filesystem::weakly_canonical(root, ec).string();
  const auto imageAbs = std::filesystem::weakly_canonical(image, ec).string();
  if (rootAbs.empty() || !imageAbs.starts_with(rootAbs + "/")) {
    std::fprintf(stderr, "tkrb-image: %s does not lie under the root %s\n", image.c_str(), root.c_str());
    return 2;
  }
  const std::string boardImage = imageAbs.substr(rootAbs.size());

  // Console queues of our own, never those of a gateway on this machine.
  if (unshare(CLONE_NEWIPC) != 0 && errno != EPERM)
    std::fprintf(stderr, "tkrb-image: no IPC namespace of its own: %s\n", std::strerror(errno));
  board::sim::Options opts;
  opts.configure_network = false;
  opts.serial_in_fd = -1;
  opts.serial_out_fd = -1;
  opts.restart_hook = [](board::sim::RestartCause) {};
  board::Install(std::make_unique<board::sim::SimBoard>(rootAbs, opts));
  auto& sim = static_cast<board::sim::SimBoard&>(board::Get());
  if (sim.PowerOn() != 0) return 1;
  // Nothing refreshes the watchdog here.
  if (auto gpio = sim.OpenGpio()) gpio->Request(board::kGpioWatchdogStop);
  TKRB_InitGPIO();
  for (const auto& c : before) std::fputs(sim.Command(c).c_str(), stdout);
  std::fflush(stdout);

  ConsoleDrain drain;
  const int result = DeMergeFile(HTML_DIR, boardImage.c_str(), remove ? 1 : 0);
  drain.Stop();
  for (const auto& c : after) {
    std::printf("== %s\n", c.c_str());
    std::fputs(sim.Command(c).c_str(), stdout);
  }
  std::printf("result=%d\n", result);
  std::fflush(stdout);
  bootenv_forget();
  sim.PowerOff();
  board::MsgQueueRemoveAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "build") return Build(argc - 2, argv + 2);
  if (cmd == "pack") {
    int i = 2;
    int kind = 0;
    if (i < argc && std::strcmp(argv[i], "--prompt") == 0) {
      kind = 1;
      ++i;
    }
    if (argc - i != 2) return Usage();
    return MakeHtmlMergeFile(argv[i], argv[i + 1], kind) == 1 ? 0 : 1;
  }
  if (cmd == "install") return Install(argc - 2, argv + 2);
  return Usage();
}

// The process the killed-save tests kill: it repeats one save of a working folder, version
// after version, and reports each finished version on its standard output ("ready" once it is
// set up, then one number per line). With a move number it kills itself just before that move
// of the result installation, so that every step of the installation can be interrupted.
//
// Usage: brimvale_kill_helper SAVE FOLDER FIRST_VERSION [DIE_AT_MOVE]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "brimvale/gui_services/analysis_service.h"
#include "tests/hardening/saves.h"
#include "tests/support/test_platform.h"

namespace {

int g_moves_left = 0;

void die_before_move(const std::filesystem::path&, const std::filesystem::path&) {
  if (--g_moves_left == 0) brimvale::testing::kill_this_process();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimvale::hardening;
  if (argc < 4 || argc > 5 || !save_from_name(argv[1])) {
    std::fprintf(stderr, "usage: %s review|review_csv|final_qtc|settings|install FOLDER FIRST [MOVE]\n",
                 argv[0]);
    return 2;
  }
  try {
    SaveLoop loop(*save_from_name(argv[1]), argv[2]);
    if (argc == 5) {
      g_moves_left = std::atoi(argv[4]);
      brimvale::detail::set_move_hook(die_before_move);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int k = std::atoi(argv[3]);; ++k) {
      loop.write(k);
      std::printf("%d\n", k);
      std::fflush(stdout);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

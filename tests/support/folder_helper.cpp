// The other program in tests of two programs on one working folder.
//   folder_helper hold FOLDER PROGRAM   takes the folder's lock, prints "held" (or "busy" when
//                                       another process has it) and keeps it until its input ends
//   folder_helper note FOLDER ROW TEXT  loads the folder's results, gives review row ROW (from 0)
//                                       the note TEXT, saves the review file, prints "saved"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "brimvale/gui_services/bundle.h"
#include "brimvale/review/review.h"
#include "brimvale/util/folder_lock.h"

int main(int argc, char** argv) {
  using namespace brimvale;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) {
    const auto lock = lock_working_folder(argv[2], argv[3]);
    std::cout << (lock ? "held" : "busy") << std::endl;
    while (std::cin.get() != EOF) {
    }
    return 0;
  }
  if (mode == "note" && argc == 5) {
    ResultBundle bundle = load_result_bundle(argv[2]);
    DetailRow& row = *bundle.review_rows().at(std::stoul(argv[3]));
    row.note = argv[4];
    row.review_source = std::string(REVIEW_SOURCE_MANUAL);
    row.review_updated_at = utc_timestamp();
    save_bundle_reviews(bundle);
    std::cout << "saved" << std::endl;
    return 0;
  }
  std::cerr << "usage: folder_helper hold FOLDER PROGRAM | note FOLDER ROW TEXT\n";
  return 2;
}

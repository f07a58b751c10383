// Joins two movies of one track each (two ffmpeg movies of different picture
// sizes, or of different sound rates) into one movie whose track holds both
// sample entries: the first movie's samples naming entry 1, then the
// second's naming entry 2 (tests/support/FragmentFixtures.h). For the
// Windows module's decoded pins under Wine (scripts/test-windows); built for
// Linux only, against a Linux build's test support and movie libraries.
//
//   TwoDescriptionMovie FIRST SECOND OUT
//
// Prints "samples N", the first part's sample count; exit status 1 with the
// reason on standard error when the movies cannot be joined.
#include <cstdio>
#include <string>

#include "tests/support/FragmentFixtures.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: TwoDescriptionMovie FIRST SECOND OUT\n");
    return 2;
  }
  uint32_t split = 0;
  std::string why;
  if (!fragment_fixtures::WriteTwoDescriptionMovie(argv[1], argv[2], argv[3], &split, &why)) {
    std::fprintf(stderr, "TwoDescriptionMovie: %s\n", why.c_str());
    return 1;
  }
  std::printf("samples %u\n", split);
  return 0;
}

/* The trivial tool of the benchmarks: exits at once, or with "hang" waits
   to be killed. */
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "hang") == 0)
      for (;;) pause();
  return 0;
}

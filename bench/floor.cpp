// The floor for the whole-run benchmark: read a sequence file and turn it
// into nucleotide codes, nothing else. Title line skipped, blanks dropped,
// only the first 80 columns of a line count, as in quvel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "use: floor seqfile\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  uint8_t code[256];
  for (int c = 0; c < 256; ++c) code[c] = 4;
  for (const unsigned char c : {'A', 'a'}) code[c] = 1;
  for (const unsigned char c : {'C', 'c'}) code[c] = 2;
  for (const unsigned char c : {'G', 'g', 'R', 'r'}) code[c] = 3;

  // Codes go into a table sized from the file, as a reader that knows the
  // file's size would do; lines are found with memchr.
  struct stat st {};
  fstat(fd, &st);
  std::vector<uint8_t> seq(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t lseq = 0;
  std::vector<char> buffer(1 << 16);
  bool title = true;
  int column = 0;
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
    const char* p = buffer.data();
    const char* end = p + n;
    while (p < end) {
      const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = eol ? eol : end;
      if (!title) {
        for (; p < stop && column < 80; ++p, ++column) {
          const unsigned char c = static_cast<unsigned char>(*p);
          seq[lseq] = code[c];
          lseq += c != ' ';
        }
      }
      if (!eol) break;
      p = eol + 1;
      title = false;
      column = 0;
    }
  }
  seq.resize(lseq);
  close(fd);
  uint64_t sum = 0;
  for (uint8_t c : seq) sum += c;
  std::printf("%zu positions, code sum %llu\n", seq.size(), static_cast<unsigned long long>(sum));
  return 0;
}

// How quvel-scan's large tables get their memory: a long record's letters
// and strands and the null's chunks run to megabytes each, and their pages
// cost as much as scanning them when they fault in one at a time on the
// thread that fills them or are handed back to the system after each use.
// Nothing here changes what is read or found, only the time.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "search/search.h"
#include "sequence/sequence.h"

namespace quvel::scan {

// Keeps the tables a run frees for its next ones: by default the C library
// maps each large table afresh and unmaps it on release, and each mapping
// holds up the page faults of every thread. Called once, before any table.
void keep_freed_tables();

class RecordMemory {
 public:
  explicit RecordMemory(Workers& workers) : workers_(workers) {}

  // How many bytes of a record that may be long to map ahead of its reading,
  // given a bound on its letters (FastaReader::letters_bound); 0 when it
  // pays to read it as it comes (one thread, or too little to map). The
  // same window serves FastaReader::next_in_parts.
  std::size_t mapped_ahead(std::size_t letters_bound) const;

  // Runs `read`, which reads a record's letters into `letters`, on the
  // calling thread while the other threads map the pages of room for them
  // (mapped_ahead(letters_bound) bytes of room reserved for up to
  // kMappedAhead letters, so the reader never moves them) and, the first
  // time, of the null's rooms. Returns what `read` returns.
  bool read_into_room(std::string& letters, std::size_t letters_bound,
                      const std::function<bool()>& read);

  // A long record of `length` letters was read: most that follow one need
  // twice its length mapped, not the whole rest of the file.
  void long_record_read(std::size_t length) { last_long_ = length; }

  // The tables the null's parts scan their chunks in (measure_null's
  // rooms), as taken so far: none before take_null_rooms.
  std::span<Sequence> null_rooms() { return null_rooms_; }
  // The same, taken first if they are not yet, with more than one thread:
  // taken once a long record's text is let go, they reuse its pages. Empty
  // with one thread or where there is no room (each part then has tables of
  // its own).
  std::span<Sequence> take_null_rooms();

 private:
  bool reserve_null_rooms();

  Workers& workers_;
  std::vector<Sequence> null_rooms_;
  std::size_t last_long_ = 0;  // the letters of the last long record, 0 before one
};

}  // namespace quvel::scan

#include "scan/merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "scan/scan.h"

namespace quvel::scan {

namespace {

constexpr std::string_view kSequenceRegion = "##sequence-region";
constexpr std::string_view kFastaDirective = "##FASTA";

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t to = text.find(separator, from);
    fields.emplace_back(
        text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    if (to == std::string_view::npos) return fields;
    from = to + 1;
  }
}

bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

class Lines {
 public:
  explicit Lines(const std::string& path) : path_(path) {}
  [[noreturn]] void fail(int64_t line, const std::string& what) const {
    throw ScanError(path_ + ":" + std::to_string(line) + ": " + what);
  }
  int64_t position(int64_t line, const std::string& text, const char* what) const {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < 1 || value > kMaxRecordLength) {
      fail(line, std::string("invalid ") + what + " '" + text + "'");
    }
    return value;
  }

 private:
  std::string path_;
};

Gff3Feature feature_of(const Lines& lines, const std::string& line, int64_t number) {
  const std::vector<std::string> f = split(line, '\t');
  if (f.size() != 9) lines.fail(number, "a GFF3 feature line has 9 tab-separated columns");
  Gff3Feature feature;
  feature.line = line;
  feature.seqid = f[0];
  feature.type = f[2];
  feature.start = lines.position(number, f[3], "start");
  feature.end = lines.position(number, f[4], "end");
  if (feature.end < feature.start) lines.fail(number, "invalid feature span");
  feature.line_number = number;
  for (const std::string& attribute : split(f[8], ';')) {
    const auto eq = attribute.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = attribute.substr(0, eq);
    const std::string value = attribute.substr(eq + 1);
    if (key == "ID") feature.id = percent_decoded(value);
    if (key == "Parent") {
      for (const std::string& parent : split(value, ','))
        feature.parents.push_back(percent_decoded(parent));
    }
  }
  return feature;
}

// An attribute's value as written, "" without it.
std::string attribute_of(const std::string& line, std::string_view key) {
  const auto tab = line.rfind('\t');
  for (const std::string& attribute : split(std::string_view(line).substr(tab + 1), ';')) {
    if (attribute.size() > key.size() && starts_with(attribute, key) &&
        attribute[key.size()] == '=') {
      return attribute.substr(key.size() + 1);
    }
  }
  return {};
}

// A feature and the lines that carry its ID, with its parts.
struct Node {
  std::vector<const Gff3Feature*> lines;  // in output order
  std::vector<Node*> parts;
  std::size_t order = 0;  // of its first line in the input, for stable ties
  bool has_parent = false;
  const Gff3Feature& first() const { return *lines.front(); }
};

bool before(const Gff3Feature& a, const Gff3Feature& b) {
  if (a.seqid != b.seqid) return a.seqid < b.seqid;
  if (a.start != b.start) return a.start < b.start;
  return a.end < b.end;
}

void sort_nodes(std::vector<Node*>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node* a, const Node* b) {
    if (before(a->first(), b->first())) return true;
    if (before(b->first(), a->first())) return false;
    return a->order < b->order;
  });
}

void write_tree(std::string& out, Node& node, std::unordered_set<const Node*>& written) {
  if (!written.insert(&node).second) return;  // a part of several parents, under the first
  for (const Gff3Feature* line : node.lines) {
    out += line->line;
    out += '\n';
  }
  sort_nodes(node.parts);
  for (Node* part : node.parts) write_tree(out, *part, written);
}

}  // namespace

Gff3File parse_gff3(std::string_view text, const std::string& path) {
  const Lines lines(path);
  Gff3File file;
  file.path = path;
  int64_t number = 0;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find('\n', from);
    if (to == std::string_view::npos) to = text.size();
    std::string line(text.substr(from, to - from));
    const std::size_t line_start = from;
    from = to + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line == "###") continue;
    if (starts_with(line, kFastaDirective)) {
      file.fasta = std::string(text.substr(line_start));
      if (!file.fasta.empty() && file.fasta.back() != '\n') file.fasta += '\n';
      break;
    }
    if (starts_with(line, "##gff-version")) continue;
    if (starts_with(line, kSequenceRegion)) {
      std::istringstream words(line.substr(kSequenceRegion.size()));
      std::string seqid, start, end, more;
      if (!(words >> seqid >> start >> end) || (words >> more) || start != "1") {
        lines.fail(number, "a sequence-region line is '##sequence-region SEQID 1 END'");
      }
      file.regions.push_back({seqid, lines.position(number, end, "sequence-region end"), number});
      continue;
    }
    if (starts_with(line, "##")) {
      file.directives.push_back(line);
      continue;
    }
    if (line[0] == '#') {
      file.comments.push_back(line);
      continue;
    }
    file.features.push_back(feature_of(lines, line, number));
  }
  return file;
}

Gff3File read_gff3_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScanError("cannot open '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ScanError("cannot read '" + path + "'");
  return parse_gff3(text.str(), path);
}

std::string merge_gff3(const Gff3File& annotation, const Gff3File& ours, bool keep_fasta) {
  // The records: those scanned, and the annotation's own.
  std::map<std::string, int64_t> lengths;  // byte order, as gt sorts them
  for (const Gff3SequenceRegion& r : ours.regions) lengths[r.seqid] = r.length;
  for (const Gff3SequenceRegion& r : annotation.regions) {
    const auto [it, added] = lengths.emplace(r.seqid, r.length);
    if (!added && it->second != r.length) {
      throw ScanError(annotation.path + ":" + std::to_string(r.line_number) + ": record '" +
                      r.seqid + "' has " + std::to_string(it->second) +
                      " letters in the input, not " + std::to_string(r.length));
    }
  }
  std::unordered_set<std::string> with_region;  // records the annotation gives a region feature
  std::unordered_map<std::string, const Gff3Feature*> annotation_ids;
  std::unordered_set<std::string> genes;
  for (const Gff3Feature& f : annotation.features) {
    if (lengths.count(f.seqid) == 0) {
      throw ScanError(annotation.path + ":" + std::to_string(f.line_number) + ": record '" +
                      f.seqid + "' is neither in the input nor in a sequence-region line");
    }
    if (f.type == "region" && f.start == 1 && f.end == lengths[f.seqid])
      with_region.insert(f.seqid);
    if (!f.id.empty()) annotation_ids.emplace(f.id, &f);
    if (f.type == "gene" && !f.id.empty()) genes.insert(f.id);
  }

  // quvel-scan's features, a gene-mode promoter tied to its gene.
  std::vector<Gff3Feature> mine;
  for (const Gff3Feature& f : ours.features) {
    if (f.type == "region" && with_region.count(f.seqid) != 0) continue;
    Gff3Feature feature = f;
    if (f.type == "promoter" && f.parents.empty()) {
      const std::string gene = attribute_of(f.line, "gene");
      if (!gene.empty() && genes.count(percent_decoded(gene)) != 0) {
        const auto id_end = feature.line.find(';', feature.line.rfind('\t'));
        feature.line.insert(id_end == std::string::npos ? feature.line.size() : id_end,
                            ";Parent=" + gene);
        feature.parents.push_back(percent_decoded(gene));
      }
    }
    if (!feature.id.empty()) {
      const auto clash = annotation_ids.find(feature.id);
      if (clash != annotation_ids.end()) {
        throw ScanError(annotation.path + ":" + std::to_string(clash->second->line_number) +
                        ": the ID '" + feature.id + "' is quvel-scan's too");
      }
    }
    mine.push_back(std::move(feature));
  }

  // The nodes: one per ID (of each file), one per line without one.
  std::vector<const Gff3Feature*> all;
  for (const Gff3Feature& f : annotation.features) all.push_back(&f);
  for (const Gff3Feature& f : mine) all.push_back(&f);
  std::vector<std::unique_ptr<Node>> nodes;
  std::unordered_map<std::string, Node*> by_id;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Gff3Feature* f = all[k];
    Node* node = nullptr;
    if (!f->id.empty()) {
      auto& known = by_id[f->id];
      if (known == nullptr) {
        nodes.push_back(std::make_unique<Node>());
        known = nodes.back().get();
        known->order = k;
      }
      node = known;
    } else {
      nodes.push_back(std::make_unique<Node>());
      node = nodes.back().get();
      node->order = k;
    }
    node->lines.push_back(f);
  }
  for (const auto& node : nodes) {
    std::stable_sort(node->lines.begin(), node->lines.end(),
                     [](const Gff3Feature* a, const Gff3Feature* b) { return before(*a, *b); });
  }
  std::vector<Node*> tops;
  for (const auto& node : nodes) {
    const std::vector<std::string>& parents = node->first().parents;
    Node* parent = nullptr;
    for (const std::string& id : parents) {
      const auto it = by_id.find(id);
      if (it != by_id.end() && it->second != node.get()) {
        if (parent == nullptr) parent = it->second;
        it->second->parts.push_back(node.get());
      }
    }
    if (parent == nullptr) tops.push_back(node.get());
  }
  sort_nodes(tops);

  // One header: the version, the directives, the records, the comments.
  // A directive of the annotation that quvel-scan's header has too (its
  // ##feature-ontology) is quvel-scan's.
  auto name_of = [](const std::string& directive) {
    return directive.substr(0, directive.find(' '));
  };
  std::string out = "##gff-version 3\n";
  std::unordered_set<std::string> names;
  for (const std::string& d : ours.directives) {
    names.insert(name_of(d));
    out += d + '\n';
  }
  for (const std::string& d : annotation.directives) {
    if (names.count(name_of(d)) == 0) out += d + '\n';
  }
  for (const auto& [seqid, length] : lengths) {
    out += std::string(kSequenceRegion) + " " + seqid + " 1 " + std::to_string(length) + "\n";
  }
  for (const Gff3File* file : {&ours, &annotation}) {
    for (const std::string& c : file->comments) out += c + '\n';
  }
  std::unordered_set<const Node*> written;
  for (Node* top : tops) {
    write_tree(out, *top, written);
    if (!top->first().id.empty()) out += "###\n";
  }
  // Features whose parents are parts of one another (no tree holds them)
  // are not lost.
  std::vector<Node*> rest;
  for (const auto& node : nodes) {
    if (written.count(node.get()) == 0) rest.push_back(node.get());
  }
  sort_nodes(rest);
  for (Node* node : rest) write_tree(out, *node, written);
  if (keep_fasta) out += annotation.fasta;
  return out;
}

}  // namespace quvel::scan

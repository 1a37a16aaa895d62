// The Python module quvel: quvel-scan's search called in the interpreter's
// process, on sequences held in memory (scan/library.h).
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/genes.h"
#include "scan/library.h"
#include "scan/scan.h"

#ifndef QUVEL_VERSION
#define QUVEL_VERSION "unknown"
#endif
#ifndef QUVEL_PYTHON_MODEL_FROM_MODULE
#define QUVEL_PYTHON_MODEL_FROM_MODULE "../../../share/quvel"
#endif

namespace py = pybind11;
using namespace quvel::scan;
using quvel::kAnyPlace;
using quvel::TssCalibration;

namespace {

constexpr const char* kModuleDoc = R"(Promoter prediction for bacterial DNA.

quvel scans DNA for promoters with the model and the search of quvel-scan,
in the interpreter's own process: the same predictions, with the same
values and significance, as quvel-scan gives for the same records and
options, for any number of threads.

    import quvel
    model = quvel.Model.default()           # or quvel.Model("path/to/model")
    for p in model.scan_records(quvel.read_fasta("genome.fa.gz"), threads=4):
        print(p.record, p.position, p.strand, p.value, p.fp_per_10kb)
    genes = model.scan_genes(sequence, [("cI", 37227, 37940, "-")])

Errors raise ValueError (bad letters, bad options, bad files' contents) or
OSError (files that cannot be opened or read), with quvel-scan's message.)";

// Options quvel-scan refuses are wrong use (ValueError); files it cannot
// open or read are OSError; the rest (what a file or a sequence holds) is
// ValueError.
void raise_scan_error(const ScanError& error) {
  const std::string message = error.what();
  const bool io = error.status() != 2 &&
                  (message.rfind("cannot open", 0) == 0 || message.rfind("cannot read", 0) == 0);
  if (io) {
    PyErr_SetString(PyExc_OSError, message.c_str());
  } else {
    PyErr_SetString(PyExc_ValueError, message.c_str());
  }
}

// The folder of this module's own file.
std::filesystem::path module_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_folder), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, error);
  return error ? std::filesystem::path() : file.parent_path();
}

// The model installed with the module, found from the module's place as
// quvel-scan finds it from its own.
std::string installed_model() {
  const std::filesystem::path folder = module_folder();
  if (folder.empty()) return installed_model_dir();
  return (folder / QUVEL_PYTHON_MODEL_FROM_MODULE).lexically_normal().string();
}

// The letters of a sequence object, read in place where it can be: a str's
// or bytes' own buffer (both immutable), held by `keep` while they are read.
struct Text {
  py::object keep;
  std::string_view view;
};

Text text_of(const py::handle& object) {
  Text text;
  if (py::isinstance<py::bytes>(object)) {
    text.keep = py::reinterpret_borrow<py::object>(object);
  } else if (py::isinstance<py::bytearray>(object)) {  // mutable: a copy
    text.keep = py::bytes(PyByteArray_AsString(object.ptr()),
                          static_cast<std::size_t>(PyByteArray_Size(object.ptr())));
  } else if (py::isinstance<py::str>(object)) {
    text.keep = py::reinterpret_borrow<py::object>(object);
  } else {
    text.keep = py::str(object);  // Biopython's Seq and the like
  }
  if (py::isinstance<py::bytes>(text.keep)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(text.keep.ptr(), &data, &size) != 0) throw py::error_already_set();
    text.view = std::string_view(data, static_cast<std::size_t>(size));
  } else {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.keep.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    text.view = std::string_view(data, static_cast<std::size_t>(size));
  }
  return text;
}

// A str of letters known to be ASCII, made without decoding them.
py::str ascii_str(std::string_view letters) {
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(letters.size()), 127);
  if (text == nullptr) throw py::error_already_set();
  std::memcpy(PyUnicode_DATA(text), letters.data(), letters.size());
  return py::reinterpret_steal<py::str>(text);
}

std::string path_of(const py::handle& object) {
  return py::str(py::module_::import("os").attr("fspath")(object)).cast<std::string>();
}

char strand_char(Strand strand) { return strand == Strand::plus ? '+' : '-'; }

// The options of one call, as quvel-scan's command line would give them.
struct CallOptions {
  py::object strand = py::str("both");
  bool circular = false;
  py::object threshold = py::none();
  py::object max_fp = py::none();
  py::object min_distance = py::none();
  py::object threads = py::int_(1);
  py::object upstream = py::none();
  py::object downstream = py::none();
  bool genes = false;  // gene mode: no strand, the regions

  Options parsed() const {
    std::vector<std::string> args;
    auto integer = [&](const char* option, const py::object& value) {
      if (value.is_none()) return;
      if (!py::isinstance<py::int_>(value)) {
        throw py::type_error(std::string(option + 2) + " must be an int");
      }
      args.push_back(option);
      args.push_back(py::str(value).cast<std::string>());
    };
    auto number = [&](const char* option, const py::object& value) {
      if (value.is_none()) return;
      args.push_back(option);
      args.push_back(py::repr(py::float_(value)).cast<std::string>());
    };
    if (!py::isinstance<py::str>(strand)) throw py::type_error("strand must be a str");
    if (genes) {
      // The genes are the caller's; each is searched on its own strand.
      args.push_back("--genes");
      args.push_back("(the caller's genes)");
    } else {
      args.push_back("--strand");
      args.push_back(strand.cast<std::string>());
    }
    if (circular) args.push_back("--circular");
    number("--threshold", threshold);
    number("--max-fp", max_fp);
    integer("--min-distance", min_distance);
    integer("--threads", threads);
    integer("--upstream", upstream);
    integer("--downstream", downstream);
    return library_options(args);
  }
};

// A near site as Python sees it.
struct Site {
  std::string name;
  std::string site;
  int64_t start = 0;
  int64_t end = 0;
  int32_t score = 0;
  int32_t entry = 0;
};

std::string trimmed(const std::string& text) {
  const auto last = text.find_last_not_of(' ');
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::vector<Site> sites_of(const Prediction& p) {
  std::vector<Site> sites;
  for (const NearSite& s : p.sites) {
    sites.push_back({trimmed(s.name), trimmed(s.text), s.start, s.end, s.score, s.entry});
  }
  return sites;
}

// One row of quvel-scan's TSV.
struct PyPrediction {
  std::string record;
  Prediction p;
  std::optional<double> p_tss;  // where the model has a calibration
};

// One row of gene mode's TSV.
struct PyGenePrediction {
  std::string record;
  Gene gene;
  GenePromoter row;
  std::optional<double> p_tss;  // where the model has a calibration and a window was found
  bool calibrated = false;      // the model has a calibration
};

py::dict site_dict(const Site& s) {
  py::dict d;
  d["name"] = s.name;
  d["site"] = s.site;
  d["start"] = s.start;
  d["end"] = s.end;
  d["score"] = s.score;
  d["entry"] = s.entry;
  return d;
}

// The window's fields, from its start to its sites, as the TSV names them.
void window_fields(py::dict& d, const Prediction& p) {
  d["start"] = p.start;
  d["end"] = p.end;
  d["box10_start"] = p.box10.start;
  d["box10_end"] = p.box10.end;
  d["box10_seq"] = p.box10.letters;
  d["box10_score"] = p.box10.score;
  d["box35_start"] = p.box35.start;
  d["box35_end"] = p.box35.end;
  d["box35_seq"] = p.box35.letters;
  d["box35_score"] = p.box35.score;
  py::list sites;
  for (const Site& s : sites_of(p)) sites.append(site_dict(s));
  d["sites"] = sites;
}

py::dict prediction_dict(const PyPrediction& row) {
  py::dict d;
  d["record"] = row.record;
  d["strand"] = std::string(1, strand_char(row.p.strand));
  d["position"] = row.p.position;
  d["rank"] = row.p.rank;
  d["value"] = static_cast<double>(row.p.value);
  d["fp_per_10kb"] = row.p.fp_per_10kb;
  d["evalue"] = row.p.evalue;
  window_fields(d, row.p);
  if (row.p_tss) d["p_tss"] = *row.p_tss;
  return d;
}

py::dict gene_dict(const PyGenePrediction& row) {
  py::dict d;
  d["gene"] = row.gene.id;
  d["record"] = row.record;
  d["gene_strand"] = std::string(1, strand_char(row.gene.strand));
  d["gene_start"] = row.gene.start;
  d["gene_end"] = row.gene.end;
  const Prediction& p = row.row.prediction;
  const bool found = row.row.found;
  auto maybe = [&](auto value) -> py::object {
    return found ? py::cast(value) : py::object(py::none());
  };
  d["position"] = maybe(p.position);
  d["distance"] = maybe(row.row.distance);
  d["value"] = maybe(static_cast<double>(p.value));
  d["fp_per_10kb"] = maybe(p.fp_per_10kb);
  d["p_region"] = maybe(row.row.p_region);
  d["q_value"] = maybe(row.row.q_value);
  if (found) {
    window_fields(d, p);
  } else {
    for (const char* key : {"start", "end", "box10_start", "box10_end", "box10_seq", "box10_score",
                            "box35_start", "box35_end", "box35_seq", "box35_score", "sites"}) {
      d[key] = py::none();
    }
  }
  if (row.calibrated) d["p_tss"] = row.p_tss ? py::cast(*row.p_tss) : py::object(py::none());
  return d;
}

std::string repr_of(const char* type, const py::dict& fields,
                    std::initializer_list<const char*> keys) {
  std::string out = std::string("quvel.") + type + "(";
  bool first = true;
  for (const char* key : keys) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += '=';
    out += py::repr(fields[key]).cast<std::string>();
  }
  return out + ")";
}

class PyModel {
 public:
  explicit PyModel(const std::string& dir) : loaded_(std::make_shared<LoadedModel>(dir)) {}

  const std::string& path() const { return loaded_->dir(); }

  std::vector<PyPrediction> scan(const py::object& sequence, const std::string& name,
                                 const CallOptions& call) {
    const Text text = text_of(sequence);
    std::vector<MemoryRecord> records;
    records.push_back(memory_record(name, text.view));
    return scan_all(records, call.parsed());
  }

  std::vector<PyPrediction> scan_records(const py::iterable& items, const CallOptions& call) {
    const Options options = call.parsed();
    std::vector<MemoryRecord> records;
    std::vector<Text> texts;  // what the records' letters may be views of
    for (const py::handle item : items) {
      std::string name;
      if (py::hasattr(item, "id") && py::hasattr(item, "seq")) {  // Biopython's SeqRecord
        name = py::str(item.attr("id")).cast<std::string>();
        texts.push_back(text_of(item.attr("seq")));
      } else {
        const py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(item));
        if (pair.size() != 2) throw py::value_error("a record is a (name, sequence) pair");
        name = py::str(pair[0]).cast<std::string>();
        texts.push_back(text_of(pair[1]));
      }
      if (name.empty()) throw py::value_error("a record's name is empty");
      records.push_back(memory_record(name, texts.back().view));
    }
    return scan_all(records, options);
  }

  std::vector<PyGenePrediction> scan_genes(const py::object& sequence, const py::object& genes,
                                           const std::string& name, const CallOptions& call) {
    const Options options = call.parsed();
    if (options.upstream + options.downstream == 0) {
      throw ScanError("--upstream and --downstream leave an empty region", 2);
    }
    const Text text = text_of(sequence);
    const MemoryRecord record = memory_record(name, text.view);
    std::vector<Gene> list;
    if (py::isinstance<py::str>(genes) || py::hasattr(genes, "__fspath__")) {
      const std::string path = path_of(genes);
      {
        py::gil_scoped_release unlocked;
        list = read_genes(path);
      }
      // A file's genes on other records are not this record's.
      std::erase_if(list, [&](const Gene& g) { return g.record != name; });
    } else {
      for (const py::handle item : genes) {
        const py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(item));
        if (t.size() != 4) throw py::value_error("a gene is an (id, start, end, strand) tuple");
        Gene gene;
        gene.id = py::str(t[0]).cast<std::string>();
        gene.record = name;
        gene.start = t[1].cast<int64_t>();
        gene.end = t[2].cast<int64_t>();
        const std::string strand = py::str(t[3]).cast<std::string>();
        if (gene.start < 1 || gene.end < gene.start || gene.end > kMaxRecordLength) {
          throw ScanError("gene '" + gene.id + "': invalid feature span");
        }
        if (strand != "+" && strand != "-") {
          throw ScanError("gene '" + gene.id + "': invalid strand '" + strand +
                          "' (+ or - expected)");
        }
        gene.strand = strand == "+" ? Strand::plus : Strand::minus;
        gene.line = static_cast<int64_t>(list.size()) + 1;
        list.push_back(std::move(gene));
      }
    }
    std::vector<const Gene*> pointers;
    for (const Gene& gene : list) pointers.push_back(&gene);
    std::vector<GenePromoter> rows;
    {
      py::gil_scoped_release unlocked;
      rows = scan_record_genes(*loaded_, record, pointers, options);
    }
    std::vector<PyGenePrediction> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TssCalibration* calibration = loaded_->calibration();
      std::optional<double> p_tss;
      if (calibration != nullptr && rows[i].found) p_tss = gene_p_tss(*calibration, rows[i]);
      out.push_back({name, list[i], rows[i], p_tss, calibration != nullptr});
      out.back().row.gene = nullptr;  // the row's own copy, `gene`, is read instead
    }
    return out;
  }

 private:
  std::vector<PyPrediction> scan_all(const std::vector<MemoryRecord>& records,
                                     const Options& options) {
    std::vector<RecordResult> results;
    {
      py::gil_scoped_release unlocked;
      results = scan_records_in_memory(records, options);
    }
    std::vector<PyPrediction> out;
    for (RecordResult& result : results) {
      for (Prediction& p : result.predictions) {
        // As quvel-scan without --annotation: the curve of every place.
        std::optional<double> p_tss;
        if (const TssCalibration* c = loaded_->calibration()) p_tss = c->p(kAnyPlace, p.value);
        out.push_back({result.name, std::move(p), p_tss});
      }
    }
    return out;
  }

  std::vector<RecordResult> scan_records_in_memory(const std::vector<MemoryRecord>& records,
                                                   const Options& options) {
    return quvel::scan::scan_records(*loaded_, records, options);
  }

  std::shared_ptr<LoadedModel> loaded_;
};

CallOptions call_options(const py::object& strand, bool circular, const py::object& threshold,
                         const py::object& max_fp, const py::object& min_distance,
                         const py::object& threads) {
  CallOptions call;
  call.strand = strand;
  call.circular = circular;
  call.threshold = threshold;
  call.max_fp = max_fp;
  call.min_distance = min_distance;
  call.threads = threads;
  return call;
}

}  // namespace

PYBIND11_MODULE(quvel, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = QUVEL_VERSION;
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const ScanError& error) {
      raise_scan_error(error);
    }
  });

  py::class_<Site>(m, "Site", "A known transcription-factor binding site near a promoter.")
      .def_readonly("name", &Site::name, "The site's name in the site list.")
      .def_readonly("site", &Site::site, "The site's letters as the site list holds them.")
      .def_readonly("start", &Site::start, "First position, forward strand, 1-based.")
      .def_readonly("end", &Site::end, "Last position, forward strand, inclusive.")
      .def_readonly("score", &Site::score, "The site's score in tenths, as the list holds it.")
      .def_readonly("entry", &Site::entry, "The site's line in the site list, 1-based.")
      .def("as_dict", &site_dict, "The fields as a dict.")
      .def("__repr__", [](const Site& s) {
        return repr_of("Site", site_dict(s), {"name", "site", "start", "end", "score"});
      });

  auto window = [](auto& cls, auto prediction) {
    using Row = typename std::remove_reference_t<decltype(cls)>::type;
    auto field = [&](const char* name, auto get, const char* doc) {
      cls.def_property_readonly(
          name,
          [prediction, get](const Row& row) -> py::object {
            const Prediction* p = prediction(row);
            return p == nullptr ? py::object(py::none()) : py::cast(get(*p));
          },
          doc);
    };
    field(
        "start", [](const Prediction& p) { return p.start; },
        "First position of the scored 80-letter window (forward strand, 1-based).");
    field(
        "end", [](const Prediction& p) { return p.end; }, "Last position of the window.");
    field(
        "box10_start", [](const Prediction& p) { return p.box10.start; },
        "-10 box: first position.");
    field(
        "box10_end", [](const Prediction& p) { return p.box10.end; }, "-10 box: last position.");
    field(
        "box10_seq", [](const Prediction& p) { return p.box10.letters; },
        "-10 box: its letters on the promoter's strand.");
    field(
        "box10_score", [](const Prediction& p) { return p.box10.score; }, "-10 box: its score.");
    field(
        "box35_start", [](const Prediction& p) { return p.box35.start; },
        "-35 box: first position.");
    field(
        "box35_end", [](const Prediction& p) { return p.box35.end; }, "-35 box: last position.");
    field(
        "box35_seq", [](const Prediction& p) { return p.box35.letters; },
        "-35 box: its letters on the promoter's strand.");
    field(
        "box35_score", [](const Prediction& p) { return p.box35.score; }, "-35 box: its score.");
    field(
        "sites", [](const Prediction& p) { return sites_of(p); },
        "Known binding sites near the promoter (a list of Site), in order along its strand.");
  };

  py::class_<PyPrediction> prediction(m, "Prediction",
                                      "A predicted promoter: one row of quvel-scan's TSV output.");
  prediction.def_readonly("record", &PyPrediction::record, "The record's name.")
      .def_property_readonly(
          "strand", [](const PyPrediction& r) { return std::string(1, strand_char(r.p.strand)); },
          "'+' or '-'.")
      .def_property_readonly(
          "position", [](const PyPrediction& r) { return r.p.position; },
          "The predicted transcription start (forward strand, 1-based).")
      .def_property_readonly(
          "rank", [](const PyPrediction& r) { return r.p.rank; },
          "1 for the best prediction of its strand, and so on.")
      .def_property_readonly(
          "value", [](const PyPrediction& r) { return static_cast<double>(r.p.value); },
          "The discriminant value (a single-precision number).")
      .def_property_readonly(
          "fp_per_10kb", [](const PyPrediction& r) { return r.p.fp_per_10kb; },
          "Predictions at least this good per 10 kb of one strand of random "
          "sequence of the record's GC content.")
      .def_property_readonly(
          "evalue", [](const PyPrediction& r) { return r.p.evalue; },
          "Predictions at least this good expected by chance in all the "
          "letters of the call (every strand of every record scanned).")
      .def_property_readonly(
          "p_tss",
          [](const PyPrediction& r) -> py::object {
            return r.p_tss ? py::cast(*r.p_tss) : py::object(py::none());
          },
          "The share of predictions of this value on a mapped transcription start "
          "where the model was calibrated; None for a model without a calibration.");
  window(prediction, [](const PyPrediction& r) { return &r.p; });
  prediction
      .def("as_dict", &prediction_dict, "The fields as a dict keyed by the TSV's column names.")
      .def("__repr__", [](const PyPrediction& r) {
        return repr_of("Prediction", prediction_dict(r),
                       {"record", "strand", "position", "value", "fp_per_10kb"});
      });

  py::class_<PyGenePrediction> gene(m, "GenePrediction",
                                    "A gene's promoter: one row of quvel-scan's gene-mode TSV. "
                                    "Without a window in the gene's region (found False) the "
                                    "promoter's fields are None.");
  auto found_of = [](const PyGenePrediction& r) -> const Prediction* {
    return r.row.found ? &r.row.prediction : nullptr;
  };
  auto gene_field = [&](const char* name, auto get, const char* doc) {
    gene.def_property_readonly(
        name,
        [found_of, get](const PyGenePrediction& r) -> py::object {
          return found_of(r) == nullptr ? py::object(py::none()) : py::cast(get(r));
        },
        doc);
  };
  gene.def_property_readonly(
          "gene", [](const PyGenePrediction& r) { return r.gene.id; }, "The gene's id.")
      .def_readonly("record", &PyGenePrediction::record, "The record's name.")
      .def_property_readonly(
          "gene_strand",
          [](const PyGenePrediction& r) { return std::string(1, strand_char(r.gene.strand)); },
          "The gene's strand, '+' or '-'.")
      .def_property_readonly(
          "gene_start", [](const PyGenePrediction& r) { return r.gene.start; },
          "The gene's first position (forward strand).")
      .def_property_readonly(
          "gene_end", [](const PyGenePrediction& r) { return r.gene.end; },
          "The gene's last position (forward strand).")
      .def_property_readonly(
          "found", [](const PyGenePrediction& r) { return r.row.found; },
          "Whether a window lies in the gene's region.");
  gene_field(
      "position", [](const PyGenePrediction& r) { return r.row.prediction.position; },
      "The transcription start of the best window of the region.");
  gene_field(
      "distance", [](const PyGenePrediction& r) { return r.row.distance; },
      "The start minus the gene's first position, along the gene's strand.");
  gene_field(
      "value",
      [](const PyGenePrediction& r) { return static_cast<double>(r.row.prediction.value); },
      "The discriminant value.");
  gene_field(
      "fp_per_10kb", [](const PyGenePrediction& r) { return r.row.prediction.fp_per_10kb; },
      "As Prediction.fp_per_10kb.");
  gene_field(
      "p_region", [](const PyGenePrediction& r) { return r.row.p_region; },
      "The chance that random sequence of the record's composition holds as good a "
      "window in as long a region.");
  gene_field(
      "q_value", [](const PyGenePrediction& r) { return r.row.q_value; },
      "p_region's Benjamini-Hochberg q-value over the call's genes with a window.");
  gene_field(
      "p_tss", [](const PyGenePrediction& r) { return r.p_tss; },
      "As Prediction.p_tss, from the curve of the promoter's place before its gene "
      "where the calibration has one.");
  window(gene, found_of);
  gene.def("as_dict", &gene_dict, "The fields as a dict keyed by the TSV's column names.")
      .def("__repr__", [](const PyGenePrediction& r) {
        return repr_of("GenePrediction", gene_dict(r),
                       {"gene", "record", "position", "distance", "value"});
      });

  py::class_<PyModel>(m, "Model",
                      "A promoter model: a directory with ldfb.zel, five.mat and bs.list.")
      .def(
          py::init([](const py::object& path) { return std::make_unique<PyModel>(path_of(path)); }),
          py::arg("path"), "Reads the model in the directory `path` (str or os.PathLike).")
      .def_static(
          "default",
          [] {
            // As quvel-scan: ZEL_DATA (a value of blanks names nothing), else the
            // shipped default model.
            const char* env = std::getenv("ZEL_DATA");
            std::string dir = env != nullptr ? env : "";
            const auto last = dir.find_last_not_of(' ');
            dir = last == std::string::npos
                      ? shipped_model_dir(kDefaultModelName, installed_model())
                      : dir.substr(0, last + 1);
            return std::make_unique<PyModel>(dir);
          },
          "The model quvel-scan uses without --model: $ZEL_DATA, else the shipped default.")
      .def_static(
          "named",
          [](const std::string& name) {
            return std::make_unique<PyModel>(shipped_model_dir(name, installed_model()));
          },
          py::arg("name"),
          "A model shipped with quvel, by the name quvel-scan --list-models shows "
          "(\"escherichia-coli\", the default, and the others).")
      .def_static(
          "names",
          [] {
            std::vector<std::string> names;
            for (const ShippedModel& m : shipped_models(installed_model())) names.push_back(m.name);
            return names;
          },
          "The names of the shipped models, the default first.")
      .def_property_readonly("path", &PyModel::path, "The model's directory.")
      .def("__repr__",
           [](const PyModel& model) {
             return "quvel.Model(" + py::repr(py::str(model.path())).cast<std::string>() + ")";
           })
      .def(
          "scan",
          [](PyModel& model, const py::object& sequence, const py::object& strand, bool circular,
             const py::object& threshold, const py::object& max_fp, const py::object& min_distance,
             const py::object& threads, const std::string& name) {
            return model.scan(
                sequence, name,
                call_options(strand, circular, threshold, max_fp, min_distance, threads));
          },
          py::arg("sequence"), py::arg("strand") = "both", py::arg("circular") = false,
          py::arg("threshold") = py::none(), py::arg("max_fp") = py::none(),
          py::arg("min_distance") = py::none(), py::arg("threads") = 1,
          py::arg("name") = "sequence",
          R"(Predicts the promoters of one sequence.

sequence: str, bytes, or anything whose str() gives the letters (Biopython's
    Seq); ASCII letters, white space skipped.
strand: "both", "plus" or "minus" (or "+", "-").
circular: the sequence is a circle: windows across its origin too.
threshold, min_distance: the search's settings (default 0.2 and 300).
max_fp: keep only predictions of at most this fp_per_10kb.
threads: threads for the search; the result is the same for any number.
name: the record name the predictions carry.

Returns a list of Prediction in quvel-scan's output order.)")
      .def(
          "scan_records",
          [](PyModel& model, const py::iterable& records, const py::object& strand, bool circular,
             const py::object& threshold, const py::object& max_fp, const py::object& min_distance,
             const py::object& threads) {
            return model.scan_records(
                records, call_options(strand, circular, threshold, max_fp, min_distance, threads));
          },
          py::arg("records"), py::arg("strand") = "both", py::arg("circular") = false,
          py::arg("threshold") = py::none(), py::arg("max_fp") = py::none(),
          py::arg("min_distance") = py::none(), py::arg("threads") = 1,
          R"(Predicts the promoters of several records.

records: an iterable of (name, sequence) pairs (as read_fasta gives them)
    or of Biopython SeqRecords; names must differ.
The options are scan()'s. Returns the predictions of all records, record
by record, in quvel-scan's output order.)")
      .def(
          "scan_genes",
          [](PyModel& model, const py::object& sequence, const py::object& genes,
             const py::object& upstream, const py::object& downstream, bool circular,
             const py::object& threads, const std::string& name) {
            CallOptions call = call_options(py::str("both"), circular, py::none(), py::none(),
                                            py::none(), threads);
            call.upstream = upstream;
            call.downstream = downstream;
            call.genes = true;
            return model.scan_genes(sequence, genes, name, call);
          },
          py::arg("sequence"), py::arg("genes"), py::arg("upstream") = py::none(),
          py::arg("downstream") = py::none(), py::arg("circular") = false, py::arg("threads") = 1,
          py::arg("name") = "sequence",
          R"(The promoter of each gene: the best window whose transcription start lies
from `upstream` (300) positions before the gene's first position to
`downstream` (50) into it, on the gene's strand, as quvel-scan --genes.

genes: (id, start, end, strand) tuples (forward coordinates, 1-based,
    strand "+" or "-"), or the path of a GFF3 or BED file, whose genes on
    the record `name` are taken.
Returns a list of GenePrediction, one per gene, in the order given.)");

  m.def(
      "read_fasta",
      [](const py::object& path) {
        std::vector<MemoryRecord> records;
        {
          const std::string file = path_of(path);
          py::gil_scoped_release unlocked;
          records = read_fasta_records({file});
        }
        py::list out;
        for (MemoryRecord& r : records) out.append(py::make_tuple(r.name, ascii_str(r.letters())));
        return out;
      },
      py::arg("path"),
      R"(The records of a FASTA file (plain or gzip; "-" for standard input) as a
list of (name, sequence) pairs, read and checked as quvel-scan reads them.)");
}

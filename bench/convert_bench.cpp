// extract_text per format against the bare library steps on the same file, the inbox
// fingerprint against a bare readdir + lstat walk, and whole `lorvane inbox --apply` runs
// over the same documents (each one read by a converter process of its own) against
// LORVANE_BENCH_BASELINE, a second binary run in alternation in the same run.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gumbo.h>
#include <libxml/xmlreader.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_dirs.hpp"
#include "convert/extract.hpp"
#include "inbox/fingerprint.hpp"
#include "inbox/walk.hpp"
#include "paired_timing.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

// Owns the temporary folder the benchmarks read from: docs holds the generated documents,
// vault/.inbox the many small files for the two walks. The destructor removes the whole tree.
struct BenchFiles {
    fs::path root;
    BenchFiles() {
        // mkdtemp replaces the six X characters inside this string, so it has to be a writable
        // copy.
        std::string pattern = (fs::temp_directory_path() / "lorvane-convert-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        const std::string command = "/usr/bin/python3 '" LORVANE_SOURCE_DIR
                                    "/bench/make_bench_documents.py' '" +
                                    (root / "docs").string() + "'";
        // Without the documents there is nothing to measure, so a failed script ends the process.
        if (std::system(command.c_str()) != 0) {
            std::abort();
        }
        // 5,000 files in 50 folders for the fingerprint.
        for (int i = 0; i < 5'000; ++i) {
            // The remainder spreads the files evenly, 100 to a folder: file 123 lands in d23.
            const fs::path path =
                root / "vault/.inbox" / fmt::format("d{}", i % 50) / fmt::format("file-{}.pdf", i);
            fs::create_directories(path.parent_path());
            std::ofstream(path) << i;
        }
    }
    ~BenchFiles() { fs::remove_all(root); }
    std::string read(const char* name) const {
        std::ifstream in(root / "docs" / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

// Built on first use and shared, so the script runs once per process; normal exit destroys it and
// deletes the files.
const BenchFiles& files() {
    static const BenchFiles f;
    return f;
}

// The file is read before the loop, so only the extraction is timed, from bytes already in memory.
void extract(benchmark::State& state, const char* name, const char* extension) {
    const std::string bytes = files().read(name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert::extract_text(extension, bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The bare steps: inflate the entries the reading takes, one empty xmlTextReader pass or
// one gumbo parse over each.
void xml_pass(const std::string& xml) {
    xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                                                 nullptr, XML_PARSE_NONET);
    // The reader returns 1 while there is a node, 0 at the end and -1 on a parse error, so either
    // of the last two stops the pass.
    while (xmlTextReaderRead(reader) == 1) {
        benchmark::DoNotOptimize(xmlTextReaderConstValue(reader));
    }
    xmlFreeTextReader(reader);
}

void gumbo_pass(const std::string& html) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    gumbo_destroy_output(&kGumboDefaultOptions, output);
}

// Opens the archive afresh in every iteration, inflates the entries that `wanted` accepts and
// hands each one whole to `pass`. The byte rate uses the size of the compressed file, as `extract`
// does, so the two rates share a base.
template <class Pass>
void bare_zip(benchmark::State& state, const char* name, bool (*wanted)(const std::string&),
              Pass pass) {
    const std::string bytes = files().read(name);
    for (auto _ : state) {
        // The 0 leaves ownership of the buffer with `bytes`, which must outlive the archive. Once
        // opened, the archive owns the source, and zip_discard releases both.
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, nullptr);
        zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, nullptr);
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const std::string entry = zip_get_name(archive, i, 0);
            if (!wanted(entry)) {
                continue;
            }
            zip_file_t* file = zip_fopen_index(archive, i, 0);
            std::string content;
            char buffer[65536];
            zip_int64_t got;
            while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) {
                content.append(buffer, static_cast<std::size_t>(got));
            }
            zip_fclose(file);
            pass(content);
        }
        // Closes the archive without trying to write anything back.
        zip_discard(archive);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

bool is_docx_body(const std::string& n) {
    return n == "word/document.xml";
}
bool is_slide(const std::string& n) {
    // The prefix leaves out the relationship parts, which sit under ppt/slides/_rels/.
    return n.starts_with("ppt/slides/slide");
}
bool is_sheet_part(const std::string& n) {
    // Takes the workbook, shared strings and styles as well as the sheets; names ending in
    // .xml.rels fail the suffix test.
    return n.starts_with("xl/") && n.ends_with(".xml");
}
bool is_chapter(const std::string& n) {
    return n.ends_with(".xhtml");
}

void BM_Bare_Html(benchmark::State& s) {
    const std::string html = files().read("page.html");
    for (auto _ : s) {
        gumbo_pass(html);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * html.size()));
}
void BM_Bare_Pdf(benchmark::State& s) {
    const std::string bytes = files().read("paper.pdf");
    // Drops poppler's diagnostics, so printing them does not enter the timing.
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    for (auto _ : s) {
        std::unique_ptr<poppler::document> doc(
            poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
        for (int i = 0; i < doc->pages(); ++i) {
            // create_page hands over ownership, so each page is freed before the next is made.
            std::unique_ptr<poppler::page> page(doc->create_page(i));
            benchmark::DoNotOptimize(page->text().to_utf8());
        }
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * bytes.size()));
}

void BM_Fingerprint_5000(benchmark::State& s) {
    const fs::path vault = files().root / "vault";
    for (auto _ : s) {
        benchmark::DoNotOptimize(inbox::inbox_fingerprint(vault));
    }
}

// Adds up sizes and path lengths through the reference, giving the caller one value that depends
// on every file visited.
void bare_walk(const std::string& folder, std::uint64_t& sum) {
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* entry = ::readdir(dir)) {
        // Following these two entries would send the recursion back into this folder or up to its
        // parent.
        if (entry->d_name[0] == '.' && (entry->d_name[1] == 0 || entry->d_name[1] == '.')) {
            continue;
        }
        const std::string path = folder + "/" + entry->d_name;
        // lstat describes a link itself, so a link to a folder is counted as an entry and not
        // descended into.
        struct stat info {};
        ::lstat(path.c_str(), &info);
        if (S_ISDIR(info.st_mode)) {
            bare_walk(path, sum);
        } else {
            sum += static_cast<std::uint64_t>(info.st_size) + path.size();
        }
    }
    ::closedir(dir);
}

void BM_Bare_Walk_5000(benchmark::State& s) {
    const std::string inbox = (files().root / "vault/.inbox").string();
    for (auto _ : s) {
        std::uint64_t sum = 0;
        bare_walk(inbox, sum);
        benchmark::DoNotOptimize(sum);
    }
}

// The corpus's seven documents dropped into a fresh vault's inbox, then `inbox --apply`:
// timed to the "ingesting…" line that ends the conversion (the process is then killed), or
// as a whole (conversion, then the ingest and index pass over the seven notes).
const char* const kCorpus[] = {"report.docx", "deck.pptx", "book.xlsx", "book.epub",
                               "page.html",   "table.csv", "paper.pdf"};

// Runs `program` once in a vault of its own and returns the milliseconds from just before the fork
// to the chosen end point. Throws when the run failed or the expected folders did not appear, so a
// broken binary cannot pass for a fast one.
double inbox_apply_ms(const fs::path& program, const fs::path& models, bool whole) {
    const fs::path root = bench::make_temp_dir("lorvane-inbox-apply-bench");
    for (const char* name : kCorpus) {
        fs::create_directories(root / "vault/.inbox");
        fs::copy_file(files().root / "docs" / name, root / "vault/.inbox" / name);
    }
    // This is the child's entire environment; nothing is inherited. All the data paths lie under
    // the fresh root, so no run sees the databases of another, while the models folder is shared.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "NO_COLOR=1",
                                    "LORVANE_HOME=" + (root / "home").string(),
                                    "OBSIDIAN_VAULT=" + (root / "vault").string(),
                                    "SQLITE_PATH=" + (root / "data/rag.sqlite").string(),
                                    "LANCE_PATH=" + (root / "data/lance").string(),
                                    "TANTIVY_PATH=" + (root / "data/tantivy").string(),
                                    "FASTEMBED_CACHE_DIR=" + models.string()};
    // These pointers reach into the strings of `env`, which must stay unchanged until the child
    // has called execve.
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const char* argv[] = {program.c_str(), "inbox", "--apply", nullptr};
    int out[2];
    // Close-on-exec shuts both original ends in the new program, while the copy dup2 makes on
    // stdout stays open. The parent can then see end of file once the writers are gone.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(program.c_str(), const_cast<char**>(argv), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char buffer[4096];
    ssize_t got = 0;
    // Searches all the text so far, not just the last read, so a word split between two reads is
    // still found. End of file also leaves the loop, when the child stops before printing it.
    while (printed.find("ingesting") == std::string::npos &&
           (got = ::read(out[0], buffer, sizeof buffer)) > 0) {
        printed.append(buffer, static_cast<std::size_t>(got));
    }
    // Taken before the kill and the clean-up, so neither counts towards the conversion time.
    const auto converted = std::chrono::steady_clock::now();
    if (!whole) {
        ::kill(pid, SIGKILL);
    }
    // Drains the pipe to its end. In a whole run this keeps the child from blocking on a full pipe
    // while it ingests and indexes.
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after waitpid, so a whole run includes the process's own exit.
    const auto ended = std::chrono::steady_clock::now();
    // Must look before remove_all deletes the vault.
    const bool filed = fs::exists(root / "vault/资料/网页") && fs::exists(root / "vault/资料/论文");
    fs::remove_all(root);
    // A killed process has no exit status to judge, so the conversion run is checked by its
    // printed count, which must match the seven entries of kCorpus.
    const bool ran = whole ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                           : printed.find("converter processed 7") != std::string::npos;
    if (!ran || !filed) {
        throw std::runtime_error(program.string() + " inbox --apply failed: " + printed);
    }
    return std::chrono::duration<double, std::milli>((whole ? ended : converted) - started).count();
}

// Both variants need a second binary, so without the variable the benchmark is reported as an
// error and no process is started.
void inbox_apply(benchmark::State& state, bool whole) {
    const char* baseline = std::getenv("LORVANE_BENCH_BASELINE");
    if (baseline == nullptr || *baseline == '\0') {
        state.SkipWithError("LORVANE_BENCH_BASELINE is not set");
        return;
    }
    // Static, so the models folder is set up once and both binaries read the same one.
    static const fs::path models = bench::models_dir(files().root);
    // Goes up two levels from the running benchmark: /b/bench/x gives /b/lorvane.
    const fs::path ours =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lorvane";
    lorvane::bench::time_paired(
        state, "ours", [&] { inbox_apply_ms(ours, models, whole); }, "baseline",
        [&] { inbox_apply_ms(baseline, models, whole); });
}
void BM_InboxApplyConversion(benchmark::State& state) {
    inbox_apply(state, false);
}
void BM_InboxApplyWhole(benchmark::State& state) {
    inbox_apply(state, true);
}
// The fixed count keeps the library from choosing its own number of iterations.
BENCHMARK(BM_InboxApplyConversion)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InboxApplyWhole)->Iterations(6)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(extract, docx, "report.docx", "docx")->Unit(benchmark::kMillisecond);
// The captured values follow the state as arguments, and the last one sets the template's Pass.
// Each bare case reads the same file as the extract case above it.
BENCHMARK_CAPTURE(bare_zip, docx, "report.docx", is_docx_body, xml_pass)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, pptx, "deck.pptx", "pptx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_zip, pptx, "deck.pptx", is_slide, xml_pass)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, xlsx, "book.xlsx", "xlsx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_zip, xlsx, "book.xlsx", is_sheet_part, xml_pass)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, epub, "book.epub", "epub")->Unit(benchmark::kMillisecond);
// Chapters are XHTML, so the bare step here is the gumbo parse, not the XML reader.
BENCHMARK_CAPTURE(bare_zip, epub, "book.epub", is_chapter, gumbo_pass)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, html, "page.html", "html")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_Html)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, csv, "table.csv", "csv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, pdf, "paper.pdf", "pdf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_Pdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fingerprint_5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_Walk_5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/pipeline/run_pipeline.h"
#include "brimvale/util/platform.h"

namespace brimvale::detail {

OptionsPipelineRunner default_pipeline_runner(int max_tones) {
  return [max_tones](const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                     const std::optional<std::filesystem::path>& manual_path, const AnalysisOptions& options,
                     const std::function<void(const std::string&)>& progress) {
    // The window lives on after the run: the memory kept for the recordings goes back,
    // however the run ends, once its results (freed with the statement) are gone.
    struct ReleaseAfterRun {
      ~ReleaseAfterRun() { release_spare_memory(); }
    } release;
    run_pipeline(input_dir, output_dir, manual_path, max_tones, progress, options.extended_decoding);
  };
}

}  // namespace brimvale::detail

namespace brimvale {

AnalysisOptions analysis_options(const Settings& settings) {
  const auto it = settings.find(std::string(EXTENDED_DECODING_SETTING));
  return AnalysisOptions{it != settings.end() && it->second == "true"};
}

void store_analysis_options(Settings& settings, const AnalysisOptions& options) {
  settings[std::string(EXTENDED_DECODING_SETTING)] = options.extended_decoding ? "true" : "false";
}

}  // namespace brimvale

#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/pipeline/run_pipeline.h"

namespace brimvale::detail {

PipelineRunner default_pipeline_runner(int max_tones) {
  return [max_tones](const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                     const std::optional<std::filesystem::path>& manual_path,
                     const std::function<void(const std::string&)>& progress) {
    run_pipeline(input_dir, output_dir, manual_path, max_tones, progress);
  };
}

}  // namespace brimvale::detail

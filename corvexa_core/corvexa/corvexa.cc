// Construction, configuration and the readiness guard of the facade.
#include "corvexa_core/corvexa/corvexa.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "corvexa_core/corvexa/internal/facade_output.h"
#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/ocr_extractor/extractor_client.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/script_marker/script_marker.h"

namespace corvexa_core {
namespace {

using facade_detail::print_line;
using Json = nlohmann::ordered_json;

// A credential counts as given when it is set and not empty.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// Loading .env this early puts its values in the environment before configure() runs, so a
// non-empty variable from .env takes precedence over the same credential in a config.
Corvexa::Corvexa() { facade_detail::load_dotenv_once(); }

Corvexa::~Corvexa() = default;

// May be called again to replace the configuration. A failure part way can leave new components
// beside older ones, and is_configured = false is what keeps such a mix from counting as ready.
void Corvexa::configure(std::shared_ptr<CovrexaConfig> new_config) {
  try {
    // Thrown inside the try, so a null config gets the same prefix and also makes a working facade
    // unready, although its earlier config and components stay in place.
    if (!new_config) throw ConfigurationError("config must be an instance of CovrexaConfig");
    print_line("Configuring Corvexa...");
    // Stored before the steps run, so after a failure get_configuration_summary() reports
    // "configuration_failed" along with the settings that failed.
    config = std::move(new_config);
    // Each step reads the object the caller shares with us.
    const CovrexaConfig& settings = *config;
    // Exports go first: the AWS keys are not handed to the extraction client below, so the
    // environment is how they leave the config.
    _set_environment_variables(settings);
    _initialize_model_broker(settings);
    _initialize_extractor_client(settings);
    // Must follow the two steps above, because both handlers are constructed from the current
    // client and broker. Running it again on reconfiguration replaces handlers that still hold the
    // former ones.
    _initialize_handlers();
    is_configured = true;
    print_line("Corvexa configured successfully!");
  } catch (const std::exception& e) {
    is_configured = false;
    // The cause stays reachable through std::rethrow_if_nested.
    std::throw_with_nested(
        ConfigurationError(std::string("Failed to configure Corvexa: ") + e.what()));
  }
}

void Corvexa::_set_environment_variables(const CovrexaConfig& settings) {
  // Holds pointers to the settings' own strings, so no credential is copied. Entries are exported
  // in this order, and those already set remain if a later one throws.
  const std::pair<const char*, const std::optional<std::string>*> exports[] = {
      {"OPENAI_API_KEY", &settings.openai_api_key},
      {"AWS_ACCESS_KEY_ID", &settings.aws_access_key_id},
      {"AWS_SECRET_ACCESS_KEY", &settings.aws_secret_access_key},
      {"GEMINI_API_KEY", &settings.gemini_api_key},
      {"MATHPIX_APP_ID", &settings.mathpix_app_id},
      {"MATHPIX_APP_KEY", &settings.mathpix_app_key},
  };
  for (const auto& [name, value] : exports) {
    if (!given(*value)) continue;
    const std::string& text = **value;
    const char* current = std::getenv(name);
    // An empty variable counts as missing. Since the environment is shared by the process, a
    // second facade configured with another key does not replace the one the first exported.
    if (current != nullptr && *current != '\0') continue;  // the environment wins
    // The environment cannot hold a NUL; refuse rather than cut the value.
    if (text.find('\0') != std::string::npos) {
      // Names the variable but not its value, which keeps the credential out of the error text.
      throw py::ValueError(std::string("embedded null byte in the value for ") + name);
    }
    // The overwrite flag must be 1: the variable may exist with an empty value, which setenv would
    // otherwise leave as it is.
    if (setenv(name, text.c_str(), 1) != 0) {
      throw std::system_error(errno, std::generic_category(), std::string("setenv ") + name);
    }
  }
}

void Corvexa::_initialize_model_broker(const CovrexaConfig& settings) {
  try {
    print_line("Initializing model broker...");
    // The request limits keep the broker's defaults.
    model_broker = std::make_shared<ModelBroker>(settings.token_log_file,
                                                 /*max_concurrent_requests=*/5,
                                                 /*requests_per_minute=*/50,
                                                 settings.enable_llm_token_logging);
    print_line("model broker initialized");
  } catch (const std::exception& e) {
    // Keeps the cause as text only; configure() then nests this error, so a full message reads
    // "Failed to configure Corvexa: Failed to initialize model broker: " and the cause.
    throw ConfigurationError(std::string("Failed to initialize model broker: ") + e.what());
  }
}

void Corvexa::_initialize_extractor_client(const CovrexaConfig& settings) {
  try {
    print_line("Initializing " + settings.extractor_type + " extractor client...");
    // These stay unset unless the chosen back end uses them, so an OpenAI key in the config is not
    // passed to a "gemini" client. The two Mathpix values are tested separately, and one may be
    // passed without the other.
    std::optional<std::string> api_key;
    std::optional<std::string> app_id;
    std::optional<std::string> app_key;
    const std::string& type = settings.extractor_type;
    if (type == "openai" && given(settings.openai_api_key)) {
      api_key = settings.openai_api_key;
    } else if (type == "gemini" && given(settings.gemini_api_key)) {
      api_key = settings.gemini_api_key;
    } else if (type == "mathpix") {
      if (given(settings.mathpix_app_id)) app_id = settings.mathpix_app_id;
      if (given(settings.mathpix_app_key)) app_key = settings.mathpix_app_key;
    }
    extractor_client = std::make_shared<ExtractorClient>(
        type, settings.extractor_region, std::move(api_key), std::move(app_id), std::move(app_key));
    // The member already points to the new client here, so an exception from this call leaves that
    // client in place.
    extractor_client->set_dpi(settings.dpi);
    print_line("Extractor client initialized");
  } catch (const std::exception& e) {
    throw ConfigurationError(std::string("Failed to initialize extractor client: ") + e.what());
  }
}

void Corvexa::_initialize_handlers() {
  try {
    print_line("Initializing exam setter...");
    exam_setter = std::make_shared<ExamSetter>(extractor_client, model_broker);
    print_line("Initializing script marker...");
    script_marker = std::make_shared<ScriptMarker>(extractor_client, model_broker);
    print_line("All handlers initialized");
  } catch (const std::exception& e) {
    throw ConfigurationError(std::string("Failed to initialize handlers: ") + e.what());
  }
}

bool Corvexa::is_ready() const {
  // The pointers alone are not enough: after a failed reconfiguration all four may still be set
  // from an earlier success.
  return is_configured && model_broker && extractor_client && exam_setter && script_marker;
}

void Corvexa::_validate_configured() const {
  if (!is_configured) {
    throw ConfigurationError("Corvexa is not configured. Call configure() first.");
  }
  // configure() sets the flag after all four components are built, so this branch is reached when
  // a public member was changed afterwards, such as a component reset to null.
  if (!is_ready()) {
    throw ConfigurationError("Corvexa is not ready. Some components failed to initialize.");
  }
}

Json Corvexa::get_configuration_summary() const {
  Json summary = Json::object();
  if (!config) {
    summary["status"] = "not_configured";
    return summary;
  }
  summary["status"] = is_configured ? "configured" : "configuration_failed";
  summary["extractor_type"] = config->extractor_type;
  summary["extractor_region"] = config->extractor_region;
  summary["token_log_file"] = config->token_log_file;
  summary["dpi"] = config->dpi.value();
  summary["ready"] = is_ready();
  summary["has_question_paper"] = current_question_paper != nullptr;
  return summary;
}

}  // namespace corvexa_core

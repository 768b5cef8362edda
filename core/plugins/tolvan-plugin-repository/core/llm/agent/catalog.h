// The provider's model list for the model picker: one provider per protocol
// family, and for OpenAI-compatible services adapters for the APIs whose
// lists differ.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"

namespace tolvan::repository::agent {

struct ListedModel {
  std::string modelId;
  std::string label;
  int64_t contextWindowTokens = 0;
  int64_t maxOutputTokens = 0;
  bool supportsImageInput = false;
  bool supportsImageOutput = false;
  std::string sourceMeta;
  Json ToJSON() const;  // the zero fields left out
};

// Where the adapters are told apart and where a local Ollama listens.
struct CatalogSettings {
  std::string openRouterHost = "openrouter.ai";
  std::string deepSeekHost = "api.deepseek.com";
  std::string ollamaDefaultBase = "http://127.0.0.1:11434/v1";
  std::string caPem;  // more trusted certificates (tests)
};

class ModelCatalogProvider {
 public:
  virtual ~ModelCatalogProvider() = default;
  virtual std::vector<ListedModel> ListModels(const Context& ctx, const LLMConfig& config) = 0;
  virtual bool SupportsRemoteList() const { return true; }
};

// May fill in an Ollama configuration's base address.
void validateForModelCatalog(LLMConfig& config, const CatalogSettings& s = {});
std::unique_ptr<ModelCatalogProvider> NewModelCatalogProvider(const LLMConfig& config, const CatalogSettings& s = {});

std::vector<ListedModel> parseOpenAIModelList(const std::string& body);
std::vector<ListedModel> parseOpenRouterModelList(const std::string& body);
bool supportsModality(const std::vector<std::string>& list, const std::string& side, const std::string& wanted);
std::string openRouterModalitySide(const std::string& modality, bool output);
std::string formatOpenRouterSourceMeta(const std::string& slug, const std::string& prompt, const std::string& completion);

}  // namespace tolvan::repository::agent

#pragma once

// A suite over one git repository holding the planted secrets, committed on "main" and indexed once
// for the suite (the index is slow to build and the tests only read it or clear what they add), beside
// a real TF-IDF embedding engine: for tests that drive a page-set feature over the repository and
// search what a loopback chat server was sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "support/indexed_repo.h"
#include "support/planted_secrets.h"

namespace halvet_mordane::test_support {

class PlantedSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo(/*git=*/true);
    write_planted_secrets(repo_->root());
    repo_->commit("billing");
    repo_->index();
    engine_ = new engines::EmbeddingEngine(std::make_shared<engines::TFIDFEmbeddingBackend>());
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    delete repo_;
    repo_ = nullptr;
  }

  static storage::Repository& store() { return repo_->repo(); }
  static const std::filesystem::path& root() { return repo_->root(); }
  static std::filesystem::path wiki_dir() { return root() / "memory" / "lorebook" / "main"; }

  static inline IndexedRepo* repo_ = nullptr;
  static inline engines::EmbeddingEngine* engine_ = nullptr;
};

}  // namespace halvet_mordane::test_support

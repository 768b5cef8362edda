# The root package `util`: the files directly in this folder.
tolvan_family(util NONRECURSIVE DEPS tolvan_jsonrecord tolvan_runtime tolvan_net tolvan_strutil OpenSSL::Crypto ZLIB::ZLIB nlohmann_json::nlohmann_json fmt::fmt)

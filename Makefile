# make run   installs what is missing, builds, and starts the backend on 127.0.0.1:35580
# make test  installs what is missing, builds, and runs every test (real peers included)
# make shell builds and starts the desktop shell, which starts the backend built beside it
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run shell test bench clean

all: build

deps:
	@./scripts/install-deps.sh "$(BUILD)"

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/main/tolvan-backend

shell: build
	./$(BUILD)/native/tolvan/tolvan

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	./bench/static_bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)

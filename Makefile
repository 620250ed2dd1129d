# The two commands of the README: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz

.PHONY: all deps build build-debug build-release build-bench build-fuzz run test test-native test-ui bench fuzz format clean

all: build

deps:
	@scripts/install-deps.sh

$(DEBUG_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=ON

$(RELEASE_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_TESTS=OFF

build-debug: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)

build-release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quillmarch

$(FUZZ_DIR)/build.ninja: CMakeLists.txt
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DQUILL_FUZZ=ON -DQUILL_TESTS=OFF

# The fuzz targets alone, for the test run over their corpora.
build-fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

build: build-release

run: build-release
	$(RELEASE_DIR)/quillmarch

# The fuzz targets run once over their corpora here, so that they cannot break unseen; long
# fuzzing is a manual run of a target built by `make fuzz`.
test: build-debug build-bench build-fuzz
	scripts/run-tests.sh $(DEBUG_DIR) $(FUZZ_DIR)

# -O2 as in the program's own build: GCC 12 at -O3 breaks the benchmarks that drive the test peers.
$(BENCH_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_BENCH=ON -DQUILL_TESTS=OFF \
		"-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"

# The benchmarks are built by the tests too, so that they cannot break unseen.
build-bench: deps $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS)

bench: build-bench
	scripts/run-benches.sh $(BENCH_DIR)

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)

format:
	find src tests bench -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf build

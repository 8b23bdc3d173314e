# zorbix: set-up, build and tests.  `make` installs what is missing, then
# builds everything into build/.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
# Row counts of the column-store benchmark (bench/colstore.tcl).
BENCH_ROWS ?= 1000000

# Debian packages the build, the tests and the benchmarks need.
PACKAGES := cmake g++ make tcl8.6 tcl8.6-dev tk8.6 tk8.6-dev zlib1g-dev tcl-vfs tcl-thread \
            libgtest-dev libsqlite3-tcl clang libclang-rt-14-dev xvfb \
            tcllib

.PHONY: all deps configure build run test test-asan test-tsan bench clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The shipped demo: a single-file application (examples/demo assembled
# with the runtime by tools/mkarchive.tcl).
run: build
	$(BUILD)/zorbix-demo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZORBIX_SANITIZE=ON

test-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

$(TSAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBIX_TSAN=ON

# ThreadSanitizer over what runs on worker threads: the unit tests and the
# sort, aggregate and hashing suites (in tclsh and in the runtime).
test-tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -E '^(tclsh|zorbix|runtime)/' && \
	  ctest --output-on-failure -j $(JOBS) -R '^(tclsh|zorbix)/(sort|hashdiff)$$'

bench: build
	BENCH_ROWS="$(BENCH_ROWS)" cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

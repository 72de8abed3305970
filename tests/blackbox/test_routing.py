"""Which handler answers which request, and the answers of routing itself:
the examples of the table tests/examples/routing.txt."""

from service import example_tests

TestExamples = example_tests("routing")

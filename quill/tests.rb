# The test run of the test switch: every top-level method whose name begins
# with test_ is called with args and an assert object.
module QBK
  class AssertionFailed < StandardError
  end

  class Assert
    def ok!
      true
    end

    def true!(value, message = nil)
      raise AssertionFailed, (message || "expected #{value.inspect} to be truthy") unless value
      true
    end

    def false!(value, message = nil)
      raise AssertionFailed, (message || "expected #{value.inspect} to be falsey") if value
      true
    end

    def equal!(actual, expected, message = nil)
      unless actual == expected
        raise AssertionFailed, (message || "expected #{expected.inspect}, got #{actual.inspect}")
      end
      true
    end

    def not_equal!(actual, expected, message = nil)
      raise AssertionFailed, (message || "expected a value other than #{expected.inspect}") if actual == expected
      true
    end
  end

  class Tests
    attr_reader :passed, :failed

    def initialize
      @passed = []
      @failed = []
    end

    def test_names
      Object.instance_methods(false).select { |name| name.to_s.start_with?("test_") }.sort
    end

    def start
      runtime = $qbk
      assert = Assert.new
      test_names.each do |name|
        begin
          arity = $top_level.method(name).arity
          if arity == 0
            $top_level.send(name)
          elsif arity == 1
            $top_level.send(name, runtime.args)
          else
            $top_level.send(name, runtime.args, assert)
          end
          @passed << name
        rescue Exception => e
          @failed << [name, e]
          runtime.log_message(QBK::Runtime::LOG_ERROR, "* TEST FAILED: #{name}: #{e.class}: #{e.message}")
        end
      end
      runtime.log_message(QBK::Runtime::LOG_INFO,
                          "* TESTS: #{@passed.length} passed, #{@failed.length} failed.")
      self
    end

    def failed?
      !@failed.empty?
    end
  end
end

# Where exceptions of a simulation step end up when the game has no
# unhandled_exception of its own: a report in the log and in
# logs/exceptions/, then the game is paused (or the run ends under no-tick).
module QBK
  class Runtime
    def unhandled_exception(e)
      @last_tick_exception_global_at = Kernel.global_tick_count
      @is_inside_tick = false
      path = "logs/exceptions/game_state_#{Kernel.tick_count}.txt"
      log_info("Game state and exception will be written to " + path + " and logs/exceptions/current.txt.")
      begin
        pretty_print_exception_and_export!(e, path)
      rescue Exception => report_error
        log_error("* Unable to write the exception report: #{report_error.class}: #{report_error.message}")
      end
      if @no_tick
        request_quit
      else
        pause!
      end
      nil
    end

    def exception_report(e)
      lines = ["* EXCEPTION: #{e.class}: #{e.message}"]
      backtrace = e.backtrace
      lines.concat(backtrace.map { |line| "  #{line}" }) if backtrace.is_a?(Array)
      lines.join("\n") + "\n"
    end

    def pretty_print_exception_and_export!(e, path)
      report = exception_report(e)
      log_error(report)
      state_text = begin
        @args.serialize.inspect
      rescue Exception => serialize_error
        "(the game state could not be exported: #{serialize_error.class}: #{serialize_error.message})"
      end
      text = report + "\n* GAME STATE:\n" + state_text + "\n"
      write_file_root(path, text)
      write_file_root("logs/exceptions/current.txt", text)
    end
  end
end

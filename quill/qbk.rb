# The framework's root module.
module QBK
end
